#include "client/commands.h"

#include <cstdio>
#include <ctime>

#include "client/check_command.h"
#include "client/render.h"
#include "client/route_command.h"

namespace tarvix::client {
namespace {

// route and check run on every platform, each with its own places
// (route_command*.cc, check_command*.cc).
constexpr RunFunction kRouteRun = runRoute;
constexpr RunFunction kCheckRun = runCheck;

}  // namespace

namespace {

constexpr std::string_view kCommonHelp =
    "Common options (before or after the subcommand):\n"
    "  --json         print the host's reply as it came, in JSON\n"
    "  --host PATH    the tarvix-host to start (default: the one beside this program)\n"
    "  --caller ID    the extension origin to start it as (default: the first one its\n"
    "                 native-host.json allows)\n"
    "  --help, -h     this help\n";

constexpr std::string_view kExitHelp =
    "Exit status: 0 ok; 1 the reply is not ok (the probe or append failed) or a check\n"
    "failed; 2 usage error; 3 the client or the host failed (no reply, the host ended,\n"
    "a reply that is not a reply).\n";

constexpr Subcommand kSubcommands[] = {
    {"status", "", "Asks the host for its status and the machine's installation identity.\n",
     runStatus},
    {"probe",
     "ORIGIN [--allow SCOPE]... [--route direct|fixed|pac|system]\n"
     "                     [--proxy URL] [--pac URL] [--allow-direct] [--timeout MS]",
     "Has the host open a TLS connection to ORIGIN (https://host[:port]) and prints\n"
     "the certificates, the verified chains and the protocol. When the certificate\n"
     "does not verify, the client connects to the origin itself (through --proxy for\n"
     "--route fixed, directly otherwise), checks what the server presented against\n"
     "the same trust store and name, and says why; for a verified chain it says\n"
     "whether its root is one the system ships or one added on this machine.\n"
     "  --allow SCOPE    an allowed scope (repeatable; default: ORIGIN itself)\n"
     "  --route MODE     direct, fixed, pac or system (default: system; --proxy\n"
     "                   alone means fixed, --pac alone means pac)\n"
     "  --proxy URL      the proxy of --route fixed (http:// or https://)\n"
     "  --pac URL        the PAC script of --route pac\n"
     "  --allow-direct   let the route end in a direct connection (implied by direct)\n"
     "  --timeout MS     the probe's time budget, 500..15000 ms (default 10000)\n",
     runProbe},
    {"append", "--file NAME [--dir D] [--retention N] BATCH-FILE",
     "Has the host store the report batch in BATCH-FILE in the report NAME.\n"
     "  --file NAME      the report's file name (ending in .jsonl)\n"
     "  --dir D          the report directory under the local application data folder\n"
     "                   (default Tarvix/Reports)\n"
     "  --retention N    days rotated reports are kept, 1..365 (default 7)\n",
     runAppend},
    {"route",
     "ORIGIN [--pac URL | --route system|direct|fixed|pac] [--proxy URL]\n"
     "                     [--allow-direct] [--timeout MS]",
     "Says what the host would do for ORIGIN: the PAC script's answer or the system\n"
     "settings read, and the route that results (tarvix-client route --help).\n",
     kRouteRun},
    {"check", "[--json] [--root DIR]",
     "Checks the installation: registrations, browser policies, identity, PAC helper\n"
     "and trust store, one line per check (tarvix-client check --help).\n",
     kCheckRun},
};

}  // namespace

std::span<const Subcommand> subcommands() { return kSubcommands; }

const Subcommand* findSubcommand(std::string_view name) {
  for (const Subcommand& c : kSubcommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string programUsage() {
  std::string out;
  bool first = true;
  for (const Subcommand& c : kSubcommands) {
    out += first ? "usage: " : "       ";
    first = false;
    out += "tarvix-client [OPTIONS] " + std::string(c.name);
    if (!c.synopsis.empty()) out += " " + std::string(c.synopsis);
    out += "\n";
  }
  out += "       tarvix-client --version\n\n";
  out +=
      "Starts tarvix-host as a browser does, sends it one request and prints the\n"
      "reply. 'tarvix-client SUBCOMMAND --help' describes a subcommand.\n\n";
  out += kCommonHelp;
  out += "\n";
  out += kExitHelp;
  return out;
}

std::string subcommandUsage(const Subcommand& c) {
  std::string out = "usage: tarvix-client [OPTIONS] " + std::string(c.name);
  if (!c.synopsis.empty()) out += " " + std::string(c.synopsis);
  out += "\n\n" + std::string(c.help) + "\n" + std::string(kCommonHelp) + "\n" +
         std::string(kExitHelp);
  return out;
}

int usageError(std::string_view name, std::string_view text) {
  const std::string prefix = name.empty() ? "" : std::string(name) + ": ";
  const std::string hint = name.empty() ? "" : " " + std::string(name);
  std::fprintf(stderr, "tarvix-client: %s%.*s\nTry 'tarvix-client%s --help'.\n", prefix.c_str(),
               static_cast<int>(text.size()), text.data(), hint.c_str());
  return kExitUsage;
}

int toolFailure(std::string_view text) {
  std::fprintf(stderr, "tarvix-client: %.*s\n", static_cast<int>(text.size()), text.data());
  return kExitTrouble;
}

StatusOr<HostChoice> chooseHost(const GlobalOptions& global) {
  HostChoice choice;
  choice.path = global.hostPath;
  if (choice.path.empty()) {
    StatusOr<std::string> beside = hostBesideClient();
    if (!beside.ok()) return beside.status();
    choice.path = *beside;
  }
  choice.caller = global.caller;
  if (choice.caller.empty()) {
    StatusOr<std::string> caller = callerFromManifest(choice.path);
    if (!caller.ok()) return caller.status();
    choice.caller = *caller;
  }
  return choice;
}

Status askHost(const HostChoice& host, const Command& command, Reply& reply, std::string& rawReply,
               const std::function<void(int msLeft)>& waiting) {
  const std::string request = buildRequest(command, randomRequestId());
  StatusOr<Exchange> exchange =
      exchangeOne(host.path, host.caller, request, exchangeTimeoutMs(command), waiting);
  if (!exchange.ok()) return exchange.status();
  rawReply = exchange->reply;
  if (exchange->reply.empty()) {
    return Status::error("the host gave no reply (exit status " +
                         std::to_string(exchange->exitStatus) + ")");
  }
  return decodeReply(exchange->reply, reply);
}

int exchangeAndPrint(const Command& command, Progress* progress,
                     const std::function<void(int msLeft)>& waiting,
                     const std::function<std::string(const Reply& reply)>& more) {
  StatusOr<HostChoice> host = chooseHost(command.global);
  if (!host.ok()) return toolFailure(host.status().message());
  Reply reply;
  std::string raw;
  const Status s = askHost(*host, command, reply, raw, waiting);
  if (progress != nullptr) progress->clear();
  if (!s.ok()) {
    if (!raw.empty()) std::fprintf(stdout, "%s\n", raw.c_str());
    return toolFailure(s.message());
  }
  if (command.global.json) {
    std::fprintf(stdout, "%s\n", raw.c_str());
  } else {
    std::string out = "host:      " + host->path + "\ncaller:    " + host->caller + "\n" +
                      renderReply(command, reply, static_cast<int64_t>(std::time(nullptr)));
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    if (more) std::fputs(more(reply).c_str(), stdout);
  }
  return reply.OK ? kExitOk : kExitFailed;
}

int printHelp(std::string_view name) {
  const Subcommand* c = findSubcommand(name);
  std::fputs(c == nullptr ? programUsage().c_str() : subcommandUsage(*c).c_str(), stdout);
  return kExitOk;
}

namespace {

// The words route and check parse, with the common options given before the
// subcommand's name put in front. Options that do not apply to the
// subcommand are a usage error rather than silently dropped.
std::vector<std::string> withCommonOptions(std::string_view name,
                                           const std::vector<std::string>& args,
                                           const GlobalOptions& global, bool takesJson,
                                           std::string& refused) {
  std::vector<std::string> words;
  if (global.help) words.push_back("--help");
  if (global.json) {
    if (takesJson) {
      words.push_back("--json");
    } else {
      refused = "--json does not apply to " + std::string(name);
    }
  }
  if (!global.caller.empty()) refused = "--caller does not apply to " + std::string(name);
  if (!global.hostPath.empty()) {
    words.push_back("--host");
    words.push_back(global.hostPath);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace

int runRoute(const std::vector<std::string>& args, const GlobalOptions& global) {
  std::string refused;
  std::vector<std::string> words = withCommonOptions("route", args, global, false, refused);
  if (!refused.empty()) return usageError("route", refused);
  return runRouteCommand(words);
}

int runCheck(const std::vector<std::string>& args, const GlobalOptions& global) {
  std::string refused;
  std::vector<std::string> words = withCommonOptions("check", args, global, true, refused);
  if (!refused.empty()) return usageError("check", refused);
  return runCheckCommand(words);
}

}  // namespace tarvix::client
