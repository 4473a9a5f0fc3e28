// The command line of tarvix-client and the request it sends.
//
// parseOptions turns the arguments (after the program name) into a Command:
// global switches (--json, --host PATH) may appear anywhere; the first other
// word names the operation. It does no input or output except reading the
// batch file of an append.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvix::client {

inline constexpr const char* kUsage =
    "usage: tarvix-client [--json] [--host PATH] status\n"
    "       tarvix-client [--json] [--host PATH] probe ORIGIN [--allow SCOPE]...\n"
    "                     [--route direct|fixed|pac|system] [--proxy URL] [--pac URL]\n"
    "                     [--allow-direct] [--timeout MS]\n"
    "       tarvix-client [--json] [--host PATH] append --file NAME [--dir D]\n"
    "                     [--retention N] BATCH-FILE\n"
    "\n"
    "Starts tarvix-host (beside this program, or PATH) as the first caller its\n"
    "native-host.json allows, sends one request and prints the reply. Without\n"
    "--allow a probe allows its own origin; --route direct implies --allow-direct;\n"
    "--timeout defaults to 10000 ms and --retention to 7 days.\n"
    "Exit status: 0 when the reply is ok,\n"
    "1 when it is not or the host gave none, 2 on usage errors.\n";

inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr int kDefaultRetentionDays = 7;

struct Command {
  std::string op;  // "status", "probe" or "append"
  bool json = false;
  std::string hostPath;  // empty: beside the client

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
  bool hasRetention = false;
  std::string batchPath;
  std::string batch;  // the batch file's JSON text
};

// Parses the arguments; a failure's message is the usage error to print.
Status parseOptions(const std::vector<std::string>& args, Command& out);

// The content of a file of at most `limit` bytes; a larger or unreadable
// file is an error that names it as `what` followed by its path.
StatusOr<std::string> readFileLimited(const std::string& path, size_t limit,
                                      std::string_view what = {});

// The request body for `command`, with the given request id (UUID text).
std::string buildRequest(const Command& command, const std::string& id);

// How long the client waits for the whole exchange with the host (start,
// request, reply and exit): the host's own bound for the operation plus a
// margin. A probe's time budget counts only within the range the host
// accepts; outside it the host answers at once. Never overflows.
int exchangeTimeoutMs(const Command& command);

}  // namespace tarvix::client
