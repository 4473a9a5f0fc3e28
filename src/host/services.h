// The platform facilities an operation may use, handed to `handle` by the
// caller of `serve`. Each pointer is owned by the caller and outlives `serve`.
#pragma once

#include <cstdint>

namespace tarvix {
namespace platform {
class IdentityStore;
class Files;
class Network;
class TraceFile;
}  // namespace platform
namespace report {
class ReportCache;
}  // namespace report
namespace route {
struct RouteResources;
}  // namespace route

struct HostResources {
  platform::IdentityStore* identity = nullptr;
  platform::Files* files = nullptr;
  // What appends keep between them (report folders, listings); may be null.
  report::ReportCache* reports = nullptr;
  platform::Network* network = nullptr;
  // The proxy services and the process-wide PAC slots of route resolution.
  const route::RouteResources* routes = nullptr;
  // The trace file when TARVIX_TRACE names one; null when tracing is off.
  platform::TraceFile* trace = nullptr;
  // The process's id, for the trace lines.
  int64_t processId = 0;
};

}  // namespace tarvix
