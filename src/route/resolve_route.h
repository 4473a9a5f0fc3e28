// Route resolution: the route a probe takes to its origin, decided at probe
// time from the route policy of the request and, in modes "system" and "pac",
// from the proxy services.
#pragma once

#include <string>
#include <string_view>

#include "base/request_context.h"
#include "route/pac.h"
#include "rules/route_policy.h"
#include "rules/url.h"

namespace tarvix::route {

inline constexpr std::string_view kUnsupportedManagedRoute = "unsupported managed route";

// The URL a PAC script evaluates for `target`: its scheme, "://", its host
// and port as written (brackets and letter case kept), and "/".
std::string evaluationUrl(const rules::Url& target);

// Resolves the route for `target` (from parseTarget) under `policy`, whose
// empty mode has already become "system":
// - "fixed": parseProxy of the proxy URL;
// - "direct": direct(AllowDirect);
// - "pac": resolvePAC of evaluationUrl(target) with the PAC URL;
// - "system": the current user's configuration: its PAC URL (the outcome,
//   whatever it is) or automatic detection (falling back to the static
//   settings only when detection found no script), else the bypass list
//   against the lower-cased host and the static proxy list;
// - any other mode: "unsupported managed route".
// Gives up with the context's error when `ctx` ends. Safe for concurrent use.
rules::Route resolveRoute(const RequestContext& ctx, const RouteResources& services,
                          const rules::RoutePolicy& policy, const rules::Url& target);

}  // namespace tarvix::route
