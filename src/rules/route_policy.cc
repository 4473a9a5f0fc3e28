/*
 * Judges a route policy when it arrives and supplies the building blocks used again at resolution.
 * validateRoute checks only the member its mode uses, relying on parseProxy for "fixed" and
 * validPacUrl for "pac"; direct turns the AllowDirect flag into a route.
 */
#include "rules/route_policy.h"

namespace tarvix::rules {
namespace {

constexpr const char* kInvalidProxyUrl = "invalid proxy URL";
constexpr const char* kDirectRouteRequiresAllowDirect = "direct route requires allowDirect";
constexpr const char* kInvalidPacUrl = "invalid PAC URL";
constexpr const char* kUnsupportedNativeRoute = "unsupported native route";
constexpr const char* kUnsupportedProxyUrl = "unsupported proxy URL";
constexpr const char* kDirectProbingDisabled = "direct probing is disabled";

bool httpScheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

bool validPacUrl(std::string_view text) {
  // The "#" is sought in the raw text because a bare one leaves the parsed fragment empty and
  // would go unnoticed.
  if (text.size() > kMaxRouteUrlLength || text.find('#') != std::string_view::npos) return false;
  StatusOr<Url> url = parseUrl(text);
  return url.ok() && httpScheme(*url) && !url->host.empty() && !url->hasUserInfo;
}

}  // namespace

Status validateRoute(const RoutePolicy& policy) {
  const std::string& mode = policy.Mode;
  if (mode == "fixed") {
    // The length limit is applied here alone; parseProxy has none of its own.
    if (policy.ProxyURL.size() > kMaxRouteUrlLength || !parseProxy(policy.ProxyURL).ok()) {
      return Status::error(kInvalidProxyUrl);
    }
    return Status();
  }
  if (mode == "direct") {
    return policy.AllowDirect ? Status() : Status::error(kDirectRouteRequiresAllowDirect);
  }
  if (mode == "system") return Status();
  if (mode == "pac") return validPacUrl(policy.PACURL) ? Status() : Status::error(kInvalidPacUrl);
  return Status::error(kUnsupportedNativeRoute);
}

StatusOr<Url> parseProxy(std::string_view text) {
  StatusOr<Url> url = parseUrl(text);
  // ok() must stay first, since the later conditions dereference url.
  if (!url.ok() || !httpScheme(*url) || url->host.empty() || url->hasUserInfo ||
      (!url->path.empty() && url->path != "/") || !url->query.empty() || !url->fragment.empty()) {
    return Status::error(kUnsupportedProxyUrl);
  }
  return url;
}

Route direct(bool allowDirect) {
  return allowDirect ? Route::noProxy() : Route::failure(kDirectProbingDisabled);
}

}  // namespace tarvix::rules
