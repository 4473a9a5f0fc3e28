// The route policy of a probe: how the host may reach the probed origin, the
// rule for proxy URLs, and the route type that route resolution produces.
//
// Pure functions with no shared state, safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "rules/url.h"

namespace tarvix::rules {

// Longest proxy URL (mode "fixed") and PAC URL (mode "pac"), in bytes.
inline constexpr size_t kMaxRouteUrlLength = 2048;

// The outcome of route resolution: exactly one of no proxy (connect directly),
// one proxy URL that passed parseProxy, or an error. A thread-compatible value.
class Route {
 public:
  static Route noProxy() { return Route(std::nullopt, Status()); }
  static Route viaProxy(Url proxy) { return Route(std::move(proxy), Status()); }
  // REQUIRES: !error.ok().
  static Route failure(Status error) { return Route(std::nullopt, std::move(error)); }
  static Route failure(std::string message) { return failure(Status::error(std::move(message))); }

  bool ok() const { return status_.ok(); }
  bool isDirect() const { return ok() && !proxy_.has_value(); }
  // The proxy; nullptr for a direct route or an error.
  const Url* proxy() const { return proxy_ ? &*proxy_ : nullptr; }
  // OK unless the route is an error.
  const Status& status() const { return status_; }
  const std::string& error() const { return status_.message(); }

 private:
  Route(std::optional<Url> proxy, Status status)
      : proxy_(std::move(proxy)), status_(std::move(status)) {}

  std::optional<Url> proxy_;
  Status status_;
};

// How a probe may reach its origin, as the request carries it (the JSON
// member names in the comments). A thread-compatible value.
struct RoutePolicy {
  std::string Mode;          // "mode": "fixed", "direct", "system" or "pac"
  std::string ProxyURL;      // "proxyUrl": the proxy of mode "fixed"
  std::string PACURL;        // "pacUrl": the script of mode "pac"
  bool AllowDirect = false;  // "allowDirect": whether no proxy is acceptable
};

// Judges a route policy as sent, before any network work. The mode is
// compared byte for byte ("fixed", "direct", "system", "pac"); members the
// mode does not use are not looked at. Errors: "invalid proxy URL", "direct
// route requires allowDirect", "invalid PAC URL", "unsupported native route".
Status validateRoute(const RoutePolicy& policy);

// Accepts an "http" or "https" URL (scheme in any case) with a non-empty host,
// no user information, a path of "" or "/", and no query or fragment text (a
// bare "?" or "#" passes). The port's value is not examined. Returns the URL
// unaltered, or "unsupported proxy URL".
StatusOr<Url> parseProxy(std::string_view text);

// No proxy when allowDirect is true, else the error "direct probing is
// disabled".
Route direct(bool allowDirect);

}  // namespace tarvix::rules
