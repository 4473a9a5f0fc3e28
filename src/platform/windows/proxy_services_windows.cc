// The proxy services on Windows are not built yet (WinHTTP comes with the
// Windows port of route resolution): every call fails with a plain message,
// so modes "system" and "pac" give the route error instead of a route.
#include "platform/proxy_services.h"

namespace tarvix::platform {
namespace {

constexpr const char* kNotAvailable = "proxy services not available on this platform";

class UnavailableProxyServices final : public ProxyServices {
 public:
  Status currentUserConfig(UserProxyConfig&) override { return Status::error(kNotAvailable); }
  StatusOr<ProxySession> open(const char16_t*, uint32_t, const char16_t*, const char16_t*,
                              uint32_t) override {
    return Status::error(kNotAvailable);
  }
  Status proxyForUrl(ProxySession, const char16_t*, const ProxyOptions&, ProxyInfo&) override {
    return Status::error(kNotAvailable);
  }
  void close(ProxySession) override {}
  void releaseString(char16_t*) override {}
};

}  // namespace

std::shared_ptr<ProxyServices> makeProxyServices() {
  return std::make_shared<UnavailableProxyServices>();
}

}  // namespace tarvix::platform
