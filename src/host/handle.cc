#include "host/handle.h"

#include "identity/device_id.h"
#include "probe/probe.h"
#include "report/append.h"
#include "route/pac.h"

namespace tarvix {

Reply handle(const RequestContext& ctx, const Request& request, const HostResources& services) {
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
    settings.reportDirectory = request.ReportDirectory;
    settings.filename = request.Filename;
    settings.retentionDays = request.RetentionDays;
    settings.batch = request.Batch;
    const Status result = report::appendOperation(ctx, settings, *services.files, services.reports);
    reply.OK = result.ok();
    reply.Message = result.message();
    return reply;
  }
  if (request.Op == "probe" && services.network != nullptr && services.routes != nullptr) {
    probe::ProbeSettings settings;
    settings.origin = request.Origin;
    settings.allowOrigins = request.AllowOrigins;
    settings.timeoutMs = request.TimeoutMs;
    settings.route = request.Route;
    if (request.accepted != std::chrono::steady_clock::time_point()) {
      settings.accepted = request.accepted;
    }
    probe::probeOperation(ctx, settings, *services.routes, *services.network, reply);
    return reply;
  }
  reply.Message = std::string(kUnsupportedMessage);
  return reply;
}

}  // namespace tarvix
