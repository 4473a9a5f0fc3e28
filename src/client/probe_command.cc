// tarvix-client probe: the host's probe of an origin, and the client's own
// look at the certificates when they did not verify.
#include <chrono>
#include <cstdio>
#include <set>

#include "base/base64.h"
#include "client/certificate.h"
#include "client/commands.h"
#include "client/progress.h"
#include "client/tls_recheck.h"
#include "client/trace_explain.h"
#include "client/trust_anchor.h"
#include "rules/target.h"

namespace tarvix::client {
namespace {

constexpr std::string_view kTlsError = "native_tls_error";

std::string certificateCount(size_t n) {
  return std::to_string(n) + (n == 1 ? " certificate" : " certificates");
}

// Where each verified chain of a successful probe ends.
std::string explainAnchors(const Reply& reply) {
  std::string out;
  std::set<std::string> seen;
  const TrustPaths paths = systemTrustPaths();
  for (const auto& path : reply.VerifiedPaths) {
    if (path.empty()) continue;
    std::string der;
    if (!base64Decode(path.back(), der) || !seen.insert(der).second) continue;
    StatusOr<CertificateInfo> info = describeCertificate(der, 0);
    const AnchorOrigin origin = classifyAnchor(der, paths);
    out += "root:      " + (info.ok() ? info->subject : std::string("?")) + " is " + origin.detail +
           "\n";
  }
  return out;
}

std::string explainFailure(const Command& c, Progress& progress) {
  StatusOr<rules::Url> target = rules::parseTarget(c.origin);
  if (!target.ok()) return {};
  RecheckTarget t;
  t.host = target->host;
  t.port = static_cast<uint16_t>(std::stoi(rules::targetPort(*target)));
  t.timeoutMs = static_cast<int>(c.timeoutMs);
  std::string how;
  if (c.route == "fixed") {
    t.proxyUrl = c.proxyUrl;
    how = "through the proxy " + c.proxyUrl;
  } else if (c.route == "direct") {
    how = "directly";
  } else {
    how = "directly (this client does not follow the " +
          std::string(c.route == "pac" ? "PAC script" : "system's proxy settings") +
          "; the host's route may have differed)";
  }
  progress.show("re-checking the certificates of " + c.origin + " " +
                (c.route == "fixed" ? "through " + c.proxyUrl : std::string("directly")));
  std::string out = "re-check:  this client connected to " + c.origin + " " + how + "\n";
  StatusOr<std::vector<std::string>> presented = fetchPresentedChain(t);
  if (!presented.ok()) {
    progress.clear();
    return out + "           and got no certificates: " + presented.status().message() + "\n";
  }
  const int level = defaultSecurityLevel();
  const Verification v = verifyPresented(*presented, t.host, level, t.timeoutMs);
  progress.clear();
  out += "           and verified the " + certificateCount(presented->size()) +
         " the server presented against this machine's trust store for the name " + t.host + "\n";
  if (v.verified) {
    out +=
        "reason:    none found: they verify now, so the host's failure lay elsewhere (the "
        "connection on its route, the handshake itself) or the server has changed since\n";
    if (!v.chain.empty()) {
      const AnchorOrigin origin = classifyAnchor(v.chain.back(), systemTrustPaths());
      out += "root:      " + origin.detail + "\n";
    }
    return out;
  }
  out += "reason:    " + v.reason + "\n";
  out += "openssl:   error " + std::to_string(v.error) + " at depth " + std::to_string(v.depth) +
         ": " + v.errorText + "\n";
  return out;
}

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
    if (reply.Gap == kTlsError) out += explainFailure(command, progress);
    return out;
  });
}

}  // namespace tarvix::client
