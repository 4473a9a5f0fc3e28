#include "host/handle.h"

#include "identity/device_id.h"
#include "probe/probe.h"
#include "report/append.h"
#include "route/pac.h"

namespace tarvix {

Reply handle(const RequestContext& ctx, const Request& request, const HostServices& services) {
  Reply reply;
  reply.ID = request.ID;
  if (request.Op == "status" && services.identity != nullptr) {
    reply.DeviceID = installedDeviceID(*services.identity);
    reply.OK = true;
    reply.Message = std::string(kStatusMessage);
    return reply;
  }
  if (request.Op == "append" && services.files != nullptr) {
    report::AppendSettings settings;
    settings.ReportDirectory = request.ReportDirectory;
    settings.Filename = request.Filename;
    settings.RetentionDays = request.RetentionDays;
    settings.Batch = request.Batch;
    const Status result = report::appendOperation(ctx, settings, *services.files, services.reports);
    reply.OK = result.ok();
    reply.Message = result.message();
    return reply;
  }
  if (request.Op == "probe" && services.network != nullptr && services.routes != nullptr) {
    probe::ProbeSettings settings;
    settings.Origin = request.Origin;
    settings.AllowOrigins = request.AllowOrigins;
    settings.TimeoutMs = request.TimeoutMs;
    settings.Route.Mode = request.Route.Mode;
    settings.Route.ProxyURL = request.Route.ProxyURL;
    settings.Route.PACURL = request.Route.PACURL;
    settings.Route.AllowDirect = request.Route.AllowDirect;
    if (request.Accepted != std::chrono::steady_clock::time_point()) {
      settings.Accepted = request.Accepted;
    }
    probe::probeOperation(ctx, settings, *services.routes, *services.network, reply);
    return reply;
  }
  reply.Message = std::string(kUnsupportedMessage);
  return reply;
}

}  // namespace tarvix
