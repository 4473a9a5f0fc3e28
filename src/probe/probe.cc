#include "probe/probe.h"

#include <chrono>

#include "base/base64.h"
#include "base/request_trace.h"
#include "probe/tunnel.h"
#include "rules/route_policy.h"
#include "rules/target.h"

namespace tarvix::probe {

std::vector<std::string> certificateTexts(std::span<const std::string> certificates) {
  std::vector<std::string> out;
  for (const std::string& der : certificates) {
    if (der.size() > kMaxCertificateBytes || out.size() == kMaxListedCertificates) break;
    out.push_back(base64Encode(der));
  }
  return out;
}

std::string dialHost(const rules::Url& target) {
  std::string host = target.host;
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string targetAddress(const rules::Url& target) {
  const std::string host = dialHost(target);
  const std::string port = rules::targetPort(target);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

// The route as a trace shows it, in the PAC answer's words.
std::string chosenText(const rules::Route& route) {
  const rules::Url* proxy = route.proxy();
  if (proxy == nullptr) return "DIRECT";
  const bool https = proxy->scheme == "https";
  const std::string port = !proxy->port.empty() ? proxy->port : https ? "443" : "80";
  const std::string host =
      proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
  return std::string(https ? "HTTPS " : "PROXY ") + host + ":" + port;
}

// Marks a failed probe that its deadline ended, when it is traced.
void traceFailure(const RequestContext& ctx) {
  RequestTrace* trace = ctx.trace();
  if (trace != nullptr && ctx.err().message() == kContextDeadlineExceeded) trace->deadlineReached();
}

}  // namespace

void inspectTLS(const RequestContext& ctx, const rules::RoutePolicy& policy,
                const rules::Url& target, const route::RouteResources& routes,
                platform::Network& network, Reply& reply) {
  reply.OK = false;
  const auto routeBegan = std::chrono::steady_clock::now();
  const rules::Route route = route::resolveRoute(ctx, routes, policy, target);
  tracePhase(ctx, "route", routeBegan, route.status());
  if (RequestTrace* trace = ctx.trace()) {
    trace->setRoute(policy.Mode, route.ok() ? chosenText(route) : std::string());
  }
  if (!route.ok()) {
    reply.Gap = std::string(kGapRouteUnavailable);
    traceFailure(ctx);
    return;
  }
  StatusOr<std::unique_ptr<platform::Conn>> conn =
      openTunnel(ctx, network, route.proxy(), targetAddress(target));
  if (!conn.ok()) {
    if (conn.status().isA(kProxyAuthRequired)) {
      reply.Gap = std::string(kGapProxyAuth);
    } else if (route.proxy() != nullptr) {
      reply.Gap = std::string(kGapRouteUnavailable);
    } else {
      reply.Gap = std::string(kGapTLSError);
    }
    traceFailure(ctx);
    return;
  }
  if (const auto deadline = ctx.deadline()) conn.value()->setDeadline(deadline).ignore();

  platform::TlsSettings tls;
  tls.serverName = dialHost(target);
  tls.alpn = {"h2", "http/1.1"};
  tls.listedCertificates = kMaxListedCertificates;
  tls.certificateBytes = kMaxCertificateBytes;
  // The handshake owns the connection from here and closes it, without a
  // closure alert, when the result goes out of scope.
  const auto tlsBegan = std::chrono::steady_clock::now();
  const platform::TlsResult result = network.handshake(ctx, std::move(conn).value(), tls);
  traceHandshake(ctx, "tls", tlsBegan, result);
  if (!result.status.ok()) {
    if (result.verificationFailed) reply.Peer = certificateTexts(result.peer.presented);
    reply.Gap = std::string(kGapTLSError);
    traceFailure(ctx);
    return;
  }
  reply.OK = true;
  reply.Peer = certificateTexts(result.peer.presented);
  const size_t chains = std::min(result.peer.verifiedChains.size(), kMaxExaminedChains);
  for (size_t i = 0; i < chains; ++i) {
    const std::vector<std::string>& chain = result.peer.verifiedChains[i];
    if (chain.size() > kMaxChainLength) continue;
    std::vector<std::string> texts = certificateTexts(chain);
    if (texts.size() == chain.size()) reply.VerifiedPaths.push_back(std::move(texts));
  }
  reply.Protocol = result.peer.protocol;
}

void probeOperation(const RequestContext& ctx, const ProbeSettings& settings,
                    const route::RouteResources& routes, platform::Network& network, Reply& reply) {
  reply.OK = false;
  const auto deny = [&reply](std::string_view gap, std::string_view message) {
    reply.Gap = std::string(gap);
    reply.Message = std::string(message);
  };
  if (settings.allowOrigins.size() > kMaxScopes) return deny(kGapTargetDenied, kTooManyScopes);
  for (const std::string& scope : settings.allowOrigins) {
    if (!rules::validScope(scope).ok()) return deny(kGapTargetDenied, kInvalidScope);
  }
  const StatusOr<rules::Url> target = rules::parseTarget(settings.origin);
  if (!target.ok() || !rules::allowedTarget(*target, settings.allowOrigins)) {
    return deny(kGapTargetDenied, "");
  }
  if (settings.timeoutMs < kMinTimeoutMs || settings.timeoutMs > kMaxTimeoutMs) {
    return deny(kGapTargetDenied, "");
  }
  rules::RoutePolicy policy = settings.route;
  if (policy.Mode.empty()) policy.Mode = "system";
  const Status valid = rules::validateRoute(policy);
  if (!valid.ok()) return deny(kGapRouteUnavailable, valid.message());

  const RequestContext child =
      ctx.withDeadline(settings.accepted.value_or(std::chrono::steady_clock::now()) +
                       std::chrono::milliseconds(settings.timeoutMs));
  inspectTLS(child, policy, *target, routes, network, reply);
  child.cancel();
}

}  // namespace tarvix::probe
