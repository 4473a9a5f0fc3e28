// The probe operation: which origin may be probed within which time budget,
// and the TLS inspection of that origin over the route the request's policy
// gives, reported as the peer's certificates, the verified chains and the
// negotiated TLS version, or as a gap code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/request_context.h"
#include "platform/network.h"
#include "route/resolve_route.h"
#include "rules/url.h"
#include "wire/records.h"

namespace tarvix::probe {

inline constexpr std::string_view kTooManyScopes = "Too many allowed probe origins";
inline constexpr std::string_view kInvalidScope = "Invalid allowed probe origin";

inline constexpr size_t kMaxScopes = 512;
inline constexpr int64_t kMinTimeoutMs = 500;
inline constexpr int64_t kMaxTimeoutMs = 15000;
inline constexpr size_t kMaxListedCertificates = 17;
inline constexpr size_t kMaxCertificateBytes = 65536;
inline constexpr size_t kMaxExaminedChains = 4;
inline constexpr size_t kMaxChainLength = 16;

// What a probe takes from its request. origin and allowOrigins are views that
// must outlive the call.
struct ProbeSettings {
  std::string_view origin;
  std::span<const std::string> allowOrigins;
  int64_t timeoutMs = 0;
  rules::RoutePolicy route;  // Mode as sent; empty means "system".
  // When the request was accepted; the deadline lies timeoutMs after it.
  // Unset: when the checks are done.
  std::optional<std::chrono::steady_clock::time_point> accepted;
};

// The probe operation: checks the scopes, the origin, the time budget and
// the route policy, in that order, then runs inspectTLS under a child of
// `ctx` whose deadline is timeoutMs after settings.accepted (or from now). Sets reply.OK, Gap,
// Message, Peer, VerifiedPaths and Protocol; leaves the others. Never fails otherwise.
void probeOperation(const RequestContext& ctx, const ProbeSettings& settings,
                    const route::RouteResources& routes, platform::Network& network, Reply& reply);

// Resolves the route, opens the connection to the origin (directly or
// through the proxy), runs the TLS handshake and reports what the server
// presented. Every failure sets a gap code and no message. The connection
// is closed before returning, without a TLS closure alert.
// REQUIRES: target came from parseTarget; policy.Mode is not empty.
void inspectTLS(const RequestContext& ctx, const rules::RoutePolicy& policy,
                const rules::Url& target, const route::RouteResources& routes,
                platform::Network& network, Reply& reply);

// The base64 texts of DER certificates, in order: at most 17, stopping at the
// first certificate over 65536 bytes.
std::vector<std::string> certificateTexts(std::span<const std::string> certificates);

// The host a probe dials and names in its handshake: the origin's host as
// written (letter case kept, no IPv6 brackets) without one trailing ".".
std::string dialHost(const rules::Url& target);

// The dial host, ":" and the normalised port; an IPv6 host in brackets.
std::string targetAddress(const rules::Url& target);

}  // namespace tarvix::probe
