#include "identity/device_id.h"
#include "host/serve.h"

namespace tarvix {

Reply handle(const RequestContext& ctx, const Request& request, const HostServices& services) {
  (void)ctx;
  Reply reply;
  reply.ID = request.ID;
  if (request.Op == "status") {
    reply.DeviceID = installedDeviceID(*services.identity);
    reply.OK = true;
    reply.Message = std::string(kStatusMessage);
    return reply;
  }
  // "probe" and "append" are answered as unsupported until their operations
  // are wired in here.
  reply.Message = std::string(kUnsupportedMessage);
  return reply;
}

}  // namespace tarvix
