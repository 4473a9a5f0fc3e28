/*
 * Turns a request's route policy and target into one route, dispatching on the mode. Modes "pac"
 * and "system" hand evaluationUrl's text to resolvePAC, while "fixed" and "direct" are settled
 * from the policy alone. Failures come back as error routes.
 */
#include "route/resolve_route.h"

#include <utility>

#include "route/platform_strings.h"
#include "rules/proxy_list.h"
#include "unicode/unicode.h"

namespace tarvix::route {

namespace {

rules::Route resolveSystem(const RequestContext& ctx, const RouteResources& services,
                           const rules::RoutePolicy& policy, const rules::Url& target) {
  platform::ProxyResolver& proxy = *services.proxy;
  platform::UserProxyConfig config;
  const Status read = proxy.currentUserConfig(ctx, config);
  if (!read.ok()) return rules::Route::failure(read);
  // Declared only after a successful read. From here on each return, error or not, frees the three
  // strings.
  struct Releaser {
    platform::ProxyResolver& proxy;
    platform::UserProxyConfig& config;
    ~Releaser() { freeStrings(proxy, {config.pac, config.proxy, config.bypass}); }
  } releaser{proxy, config};
  const std::string pacUrl = utf16String(config.pac);
  const std::string proxyList = utf16String(config.proxy);
  const std::string bypassList = utf16String(config.bypass);
  const bool autoDetect = config.autoDetect != 0;

  if (!pacUrl.empty() || autoDetect) {
    rules::Route evaluated =
        resolvePAC(ctx, services, evaluationUrl(target), pacUrl, autoDetect, policy.AllowDirect);
    // Only a lookup without a PAC URL may fall through to the static settings. With one
    // configured, the same code is the final answer.
    const bool detectionFoundNothing =
        pacUrl.empty() && evaluated.status().code() == platform::kAutodetectionFailed;
    if (!detectionFoundNothing) return evaluated;
  }

  StatusOr<bool> bypassed = rules::bypasses(unicode::toLowerUtf8(target.host), bypassList);
  if (!bypassed.ok()) return rules::Route::failure(bypassed.status());
  if (*bypassed || proxyList.empty()) return rules::direct(policy.AllowDirect);
  return rules::assignedProxy(proxyList);
}

}  // namespace

std::string evaluationUrl(const rules::Url& target) {
  return target.scheme + "://" + target.hostPort + "/";
}

rules::Route resolveRoute(const RequestContext& ctx, const RouteResources& services,
                          const rules::RoutePolicy& policy, const rules::Url& target) {
  // Tested before the mode, since "direct" and "fixed" never look at ctx again.
  if (ctx.done()) return rules::Route::failure(ctx.err());
  if (policy.Mode == "fixed") {
    StatusOr<rules::Url> proxy = rules::parseProxy(policy.ProxyURL);
    if (!proxy.ok()) return rules::Route::failure(proxy.status());
    return rules::Route::viaProxy(std::move(proxy).value());
  }
  if (policy.Mode == "direct") return rules::direct(policy.AllowDirect);
  if (policy.Mode == "pac") {
    return resolvePAC(ctx, services, evaluationUrl(target), policy.PACURL, false,
                      policy.AllowDirect);
  }
  if (policy.Mode == "system") return resolveSystem(ctx, services, policy, target);
  return rules::Route::failure(std::string(kUnsupportedManagedRoute));
}

}  // namespace tarvix::route
