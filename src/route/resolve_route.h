// Route resolution: the route a probe takes to its origin, decided at probe
// time from the route policy of the request.
#pragma once

#include <string_view>

#include "base/request_context.h"
#include "rules/route_policy.h"
#include "rules/url.h"

namespace tarvix::route {

inline constexpr std::string_view kUnsupportedManagedRoute = "unsupported managed route";

// The route policy values of a probe, after an empty mode has become
// "system". The views must outlive the call.
struct RouteSettings {
  std::string_view Mode;
  std::string_view ProxyURL;
  std::string_view PACURL;
  bool AllowDirect = false;
};

// Resolves the route for `target` (from parseTarget): "fixed" is the outcome
// of parseProxy on the proxy URL, "direct" the outcome of direct. Every other
// mode, "pac" and "system" included on this build, is the error
// "unsupported managed route". Gives up when `ctx` ends. Safe for concurrent
// use.
rules::Route resolveRoute(const RequestContext& ctx, const RouteSettings& settings,
                          const rules::Url& target);

}  // namespace tarvix::route
