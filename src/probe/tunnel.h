// The byte stream to a probed origin: a direct TCP connection, or a tunnel
// opened with CONNECT through an HTTP or HTTPS proxy.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/request_context.h"
#include "base/status.h"
#include "platform/network.h"
#include "rules/url.h"

namespace tarvix::probe {

// The distinguished error of a proxy that demands authentication (status
// 407). Recognise it with status.isA(kProxyAuthRequired), never by its text.
inline constexpr ErrorTag kProxyAuthRequired{"proxy authentication required"};
inline constexpr std::string_view kProxyAuthRequiredText = "proxy authentication required";
inline constexpr std::string_view kProxyRefusedConnect = "proxy refused CONNECT";

// The CONNECT response head is read through a buffer of this size, which may
// take at most kConnectHeadLimit bytes from the proxy.
inline constexpr size_t kConnectBufferSize = 4096;
inline constexpr size_t kConnectHeadLimit = 16384;

// Opens a connection to `targetAddress` ("host:port", an IPv6 host in
// brackets). With `proxy` null it is dialled directly (no deadline is set).
// Otherwise `proxy` (scheme "http" or "https", a host, an optional port) is
// dialled, given the context's deadline as its connection deadline, wrapped in
// TLS for "https" (server name = the proxy host, no application protocols),
// and asked "CONNECT <target> HTTP/1.1" with a Host field and nothing else.
// Status 200 gives the tunnel, whose first bytes are any the proxy sent after
// its response head; 407 gives kProxyAuthRequired; any other status
// "proxy refused CONNECT"; dial, handshake and read failures are returned as
// they are. On success the caller owns the connection; on failure nothing
// stays open.
// When the request is traced, the phases "proxy_tls" and "proxy_connect"
// (with the proxy's status line) go to its trace; the dial's own phases
// come from the network facility.
StatusOr<std::unique_ptr<platform::Conn>> openTunnel(const RequestContext& ctx,
                                                     platform::Network& network,
                                                     const rules::Url* proxy,
                                                     std::string_view targetAddress);

// Adds the phase `name` of a handshake that began at `began` to the trace
// of `ctx`, with the alert sent or received; a failed certificate
// verification adds the phase "verify" (for "proxy_tls": "proxy_verify")
// with its reason after it, and is the failed phase.
void traceHandshake(const RequestContext& ctx, std::string_view name,
                    std::chrono::steady_clock::time_point began, const platform::TlsResult& result);

}  // namespace tarvix::probe
