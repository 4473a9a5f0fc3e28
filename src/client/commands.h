// The subcommands of tarvix-client and what they share.
//
// A subcommand is a function that gets the words after its name and the
// common options given before it, does its work, prints its result on
// standard output and its troubles on standard error, and returns an exit
// status of options.h. It parses its words with scanSubcommand (or one of the
// parse*Args functions), so that the common options and --help work after its
// name too. To add one: write `int runX(const std::vector<std::string>& args,
// const GlobalOptions& global)` in its own x_command.cc, declare it below, and
// give it a line in kSubcommands (commands.cc) with its synopsis and help.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/host_exchange.h"
#include "client/options.h"
#include "client/progress.h"
#include "wire/records.h"

namespace tarvix::client {

using RunFunction = int (*)(const std::vector<std::string>& args, const GlobalOptions& global);

struct Subcommand {
  std::string_view name;
  std::string_view synopsis;  // the words after "tarvix-client NAME" in the usage
  std::string_view help;      // what --help prints after the synopsis
  RunFunction run;            // nullptr: named in the usage, not built into this client
};

// Every subcommand, in the order of the usage text.
std::span<const Subcommand> subcommands();
const Subcommand* findSubcommand(std::string_view name);

// The usage of the whole program, and of one subcommand.
std::string programUsage();
std::string subcommandUsage(const Subcommand& command);

// "tarvix-client [NAME: ]TEXT" on standard error, a hint to --help, and
// kExitUsage.
int usageError(std::string_view name, std::string_view text);
// "tarvix-client: TEXT" on standard error and kExitTrouble.
int toolFailure(std::string_view text);

int runStatus(const std::vector<std::string>& args, const GlobalOptions& global);
int runProbe(const std::vector<std::string>& args, const GlobalOptions& global);
int runAppend(const std::vector<std::string>& args, const GlobalOptions& global);
// route and check parse their own words (route_command.h, check_command.h);
// these pass them the common options that apply to them.
int runRoute(const std::vector<std::string>& args, const GlobalOptions& global);
int runCheck(const std::vector<std::string>& args, const GlobalOptions& global);

// The host that `global` names (or the one beside the client) and the
// caller it is started as (--caller, or the first allowed origin of its
// native-host.json).
struct HostChoice {
  std::string path;
  std::string caller;
};
StatusOr<HostChoice> chooseHost(const GlobalOptions& global);

// Sends `command`'s request to the host and decodes the reply. On failure
// the status's message says what went wrong with the tool or the host (no
// reply, the host's exit status, a reply that is not a reply record); the
// raw body, when one came, is in `rawReply` either way. `waiting` is called
// about four times a second while the reply is awaited, with the
// milliseconds left of the exchange's bound.
Status askHost(const HostChoice& host, const Command& command, Reply& reply, std::string& rawReply,
               const std::function<void(int msLeft)>& waiting = {});

// The common part of status, probe and append: asks the host, prints the
// reply (as it came with --json, else for people, followed by what `more`
// adds), and returns kExitOk, kExitFailed (the reply is not ok) or
// kExitTrouble. `waiting` is passed to askHost; `progress`, when given, is
// cleared once the host has answered.
int exchangeAndPrint(const Command& command, Progress* progress = nullptr,
                     const std::function<void(int msLeft)>& waiting = {},
                     const std::function<std::string(const Reply& reply)>& more = {});

// Prints the subcommand's usage on standard output; kExitOk.
int printHelp(std::string_view name);

}  // namespace tarvix::client
