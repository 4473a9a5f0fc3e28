#include "host/serve.h"
#include "identity/device_id.h"
#include "report/append.h"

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
  if (request.Op == "append" && services.files != nullptr) {
    report::appendOperation(ctx, request, reply, *services.files);
    return reply;
  }
  // "probe" is answered as unsupported until its operation is wired in here.
  reply.Message = std::string(kUnsupportedMessage);
  return reply;
}

}  // namespace tarvix
