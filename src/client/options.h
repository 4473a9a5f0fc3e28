// The command line of tarvix-client and the requests it sends.
//
// scanArguments is the one place that knows how arguments are split into
// options and operands (getopt_long today; a portable parser can take its
// place behind the same function). The parse functions below turn the words
// of one subcommand into a Command and check every value locally, with a
// message that names the argument, so that nothing the host would refuse is
// sent to it. They do no input or output except reading the batch file of an
// append.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tarvix::client {

// Exit statuses.
inline constexpr int kExitOk = 0;       // the reply is ok, or every check passed
inline constexpr int kExitFailed = 1;   // the reply is not ok, or a check failed
inline constexpr int kExitUsage = 2;    // the command line is wrong
inline constexpr int kExitTrouble = 3;  // the client or the host failed: no reply, bad reply

inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr int kDefaultRetentionDays = 7;
inline constexpr int kMinRetentionDays = 1;
inline constexpr int kMaxRetentionDays = 365;

struct OptionDef {
  std::string_view name;  // without the leading "--"
  bool takesValue = false;
};

struct ScannedArguments {
  // In the order given; the value is empty for an option without one.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};

// Splits `args` by `defs`: long options "--name value" and "--name=value",
// "-h" for "--help", "--" ending the options. With `stopAtOperand` the scan
// ends at the first operand, which starts `operands` with every word after
// it (a subcommand and its own arguments); otherwise options and operands
// may be mixed. Errors: "unknown option X", "X needs a value", "X takes no
// value". Not safe for concurrent use (getopt_long keeps global state).
Status scanArguments(const std::vector<std::string>& args, std::span<const OptionDef> defs,
                     bool stopAtOperand, ScannedArguments& out);

// The options every subcommand accepts, before or after its name.
struct GlobalOptions {
  bool json = false;
  std::string hostPath;  // empty: beside the client
  std::string caller;    // empty: the first allowed origin of native-host.json
  bool help = false;
};
inline constexpr OptionDef kCommonOptions[] = {
    {"json", false}, {"host", true}, {"caller", true}, {"help", false}};

// The command line up to the subcommand: the common options and --version.
struct TopLevel {
  GlobalOptions global;
  bool version = false;
  std::string subcommand;         // empty when none was given
  std::vector<std::string> rest;  // the words after the subcommand
};
Status parseTopLevel(const std::vector<std::string>& args, TopLevel& out);

// Scans one subcommand's words with the common options and `own`: common
// options go into `global` (checked: --caller must be an extension origin),
// the others into `out.options`.
Status scanSubcommand(const std::vector<std::string>& args, std::span<const OptionDef> own,
                      GlobalOptions& global, ScannedArguments& out);

struct Command {
  std::string op;  // "status", "probe" or "append"
  GlobalOptions global;

  // probe
  std::string origin;
  std::vector<std::string> allow;
  std::string route = "system";
  std::string proxyUrl;
  std::string pacUrl;
  bool allowDirect = false;
  long long timeoutMs = kDefaultTimeoutMs;

  // append
  std::string file;
  std::string dir;
  long long retentionDays = kDefaultRetentionDays;
  std::string batchPath;
  std::string batch;  // the batch file's JSON text
};

// Each parses the words after its subcommand's name into `out` (whose
// `global` may already hold options given before the name) and checks them.
Status parseStatusArgs(const std::vector<std::string>& args, Command& out);
Status parseProbeArgs(const std::vector<std::string>& args, Command& out);
Status parseAppendArgs(const std::vector<std::string>& args, Command& out);

// The whole command line (after the program name) of a status, probe or
// append: parseTopLevel and then the subcommand's parser.
Status parseOptions(const std::vector<std::string>& args, Command& out);

// The content of a file of at most `limit` bytes; a larger or unreadable
// file is an error that names it as `what` followed by its path.
StatusOr<std::string> readFileLimited(const std::string& path, size_t limit,
                                      std::string_view what = {});

// The request body for `command`, with the given request id (UUID text).
std::string buildRequest(const Command& command, const std::string& id);

// How long the client waits for the whole exchange with the host (start,
// request, reply and exit): the host's own bound for the operation plus a
// margin.
int exchangeTimeoutMs(const Command& command);

}  // namespace tarvix::client
