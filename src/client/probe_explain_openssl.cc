// The explanations of a probe's result with OpenSSL: where each verified
// chain's root comes from, and why a chain did not verify, from the client's
// own connection to the origin.
#include <set>

#include "base/base64.h"
#include "client/certificate.h"
#include "client/probe_explain.h"
#include "client/tls_recheck.h"
#include "client/trust_anchor.h"
#include "rules/target.h"

namespace tarvix::client {
namespace {

std::string certificateCount(size_t n) {
  return std::to_string(n) + (n == 1 ? " certificate" : " certificates");
}

}  // namespace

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

std::string explainFailure(const Command& c, const Reply&, Progress& progress) {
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

}  // namespace tarvix::client
