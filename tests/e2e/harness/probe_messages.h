// The texts of probe requests and of the host's whole replies to them, for
// the process-level probe tests of every platform.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "e2e/harness/host_harness.h"

namespace tarvix::e2e {

// A request id made from `n`.
std::string requestId(int n);

// The route object of a request.
struct Route {
  Route(std::string mode_ = "direct", std::string proxyUrl_ = "", bool allowDirect_ = true,
        std::string pacUrl_ = "")
      : mode(std::move(mode_)),
        proxyUrl(std::move(proxyUrl_)),
        allowDirect(allowDirect_),
        pacUrl(std::move(pacUrl_)) {}
  std::string mode;
  std::string proxyUrl;
  bool allowDirect;
  std::string pacUrl;
};

// A probe of `origin` that allows every loopback origin.
std::string probeRequest(int id, const std::string& origin, int timeoutMs = 5000,
                         const Route& route = {});

// The whole reply to a probe: a gap (no gap: success), the certificates
// presented (DER), the verified paths (DER) and the protocol.
std::string probeReply(int id, const std::string& gap, const std::vector<std::string>& peer = {},
                       const std::vector<std::vector<std::string>>& paths = {},
                       const std::string& protocol = "");

// Sends one request and returns the reply ("<none>" when none came in time).
std::string ask(HostProcess& host, const std::string& request);

}  // namespace tarvix::e2e
