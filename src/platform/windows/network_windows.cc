// The network facility on Windows is not built yet (Winsock and SChannel come
// with the Windows port of the probe): every dial fails with a plain message,
// so a probe gives its gap code instead of a connection.
#include "platform/network.h"

namespace tarvix::platform {
namespace {

constexpr std::string_view kNotAvailable = "network facility not available on this platform";

class UnavailableNetwork final : public Network {
 public:
  StatusOr<std::unique_ptr<Conn>> dial(const RequestContext&, std::string_view) override {
    return Status::error(std::string(kNotAvailable));
  }
  TlsResult handshake(const RequestContext&, std::unique_ptr<Conn>, const TlsSettings&) override {
    TlsResult result;
    result.status = Status::error(std::string(kNotAvailable));
    return result;
  }
};

}  // namespace

std::unique_ptr<Network> makeNetwork() { return std::make_unique<UnavailableNetwork>(); }

}  // namespace tarvix::platform
