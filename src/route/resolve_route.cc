#include "route/resolve_route.h"

namespace tarvix::route {

rules::Route resolveRoute(const RequestContext& ctx, const RouteSettings& settings,
                          const rules::Url& target) {
  (void)target;
  if (ctx.done()) return rules::Route::failure(ctx.err());
  if (settings.Mode == "fixed") {
    StatusOr<rules::Url> proxy = rules::parseProxy(settings.ProxyURL);
    if (!proxy.ok()) return rules::Route::failure(proxy.status());
    return rules::Route::viaProxy(std::move(proxy).value());
  }
  if (settings.Mode == "direct") return rules::direct(settings.AllowDirect);
  return rules::Route::failure(std::string(kUnsupportedManagedRoute));
}

}  // namespace tarvix::route
