// tarvix-host: wires the platform to the program and turns its result into
// the exit status.
#include <string>

#include "host/run.h"
#include "platform/files.h"
#include "platform/identity_store.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/proxy_resolver.h"
#include "platform/random.h"
#include "platform/trace_file.h"
#include "report/report_cache.h"
#include "route/pac.h"

int main(int argc, char** argv) {
  // Process-wide: the slots that bound PAC evaluations. Background
  // evaluations share ownership of them and of the proxy services, so one
  // that answers after serve has returned touches nothing freed.
  const tarvix::route::RouteResources routes{
      tarvix::platform::makeProxyResolver(),
      std::make_shared<tarvix::route::PacSlots>(tarvix::route::kPacSlotCount)};
  auto process = tarvix::platform::makeProcess(argc, argv);
  auto identity = tarvix::platform::makeIdentityStore();
  auto random = tarvix::platform::makeRandomSource();
  auto files = tarvix::platform::makeFiles();
  tarvix::report::ReportCache reports;
  auto network = tarvix::platform::makeNetwork();
  tarvix::HostResources services;
  services.identity = identity.get();
  services.files = files.get();
  services.reports = &reports;
  services.network = network.get();
  services.routes = &routes;
  // Opt-in: one line per request in the file TARVIX_TRACE names.
  std::unique_ptr<tarvix::platform::TraceFile> trace;
  if (const std::optional<std::string> path = process->environment("TARVIX_TRACE");
      path && !path->empty()) {
    trace = tarvix::platform::makeTraceFile(*path);
    services.trace = trace.get();
    services.processId = tarvix::platform::currentProcessId();
  }
  const tarvix::Status result = tarvix::run(*process, services, *random);
  if (result.ok()) return 0;
  process->standardError().write("Tarvix: " + result.message() + "\n").ignore();
  return 1;
}
