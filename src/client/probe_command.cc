// tarvix-client probe: the host's probe of an origin, and the client's own
// look at the certificates when they did not verify.
#include <chrono>
#include <cstdio>

#include "client/commands.h"
#include "client/probe_explain.h"
#include "client/progress.h"
#include "client/trace_explain.h"

namespace tarvix::client {
namespace {

constexpr std::string_view kTlsError = "native_tls_error";

}  // namespace

int runProbe(const std::vector<std::string>& args, const GlobalOptions& global) {
  Command command;
  command.global = global;
  if (Status s = parseProbeArgs(args, command); !s.ok()) return usageError("probe", s.message());
  if (command.global.help) return printHelp("probe");

  Progress progress;
  const auto budgetEnd =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(command.timeoutMs);
  char budget[32];
  std::snprintf(budget, sizeof budget, "%g s", static_cast<double>(command.timeoutMs) / 1000);
  const std::string what = "tarvix-host is probing " + command.origin + " (route " + command.route +
                           ", budget " + budget + ")";
  auto waiting = [&](int) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        budgetEnd - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      progress.show(what, static_cast<int>(left.count()));
    } else {
      progress.show(what + ", budget spent, waiting for the host's answer");
    }
  };
  // The host traces into a private file: what it says of its own work
  // explains a failure (the phase, the lower-level error, the route chosen).
  const std::unique_ptr<TraceCapture> trace = command.global.json ? nullptr : TraceCapture::start();
  return exchangeAndPrint(command, &progress, waiting, [&](const Reply& reply) -> std::string {
    if (reply.OK) return explainAnchors(reply);
    std::string out;
    TraceRecord traced;
    if (trace && findTraceLine(trace->read(), reply.ID, traced)) {
      for (const std::string& line : explainProbeFailure(traced)) out += line + "\n";
    }
    if (reply.Gap == kTlsError) out += explainFailure(command, reply, progress);
    return out;
  });
}

}  // namespace tarvix::client
