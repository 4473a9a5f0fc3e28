// PAC route resolution through the helper process with a typical 50-line
// script served on loopback (python's http.server), and its parts: starting
// the helper (an evaluation whose script server refuses the connection),
// fetching the script, and evaluating it in the script engine.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/harness/pac_server.h"
#include "pac_helper/fetch.h"
#include "pac_helper/pac_runtime.h"
#include "pac_script.h"
#include "platform/posix/proxy_resolver_posix.h"
#include "route/resolve_route.h"
#include "rules/target.h"

namespace tarvix {
namespace {

using bench::kScript;

struct Fixture {
  e2e::PacServer server;
  route::RouteResources services;
  explicit Fixture(bool started) {
    server.put("p.pac", kScript);
    platform::PosixProxyOptions o;
    o.helperPath = TARVIX_PAC_HELPER;
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.startedHelpers = started ? platform::kStartedPacHelpers : 0;
    services = {platform::makePosixProxyResolver(std::move(o)),
                std::make_shared<route::PacSlots>(route::kPacSlotCount)};
  }
};

// Helpers started on demand (each serves requests until it has waited 3 s
// for one), or one kept started ahead of need.
Fixture& fixture(bool started = false) {
  static Fixture onDemand(false);
  static Fixture ahead(true);
  return started ? ahead : onDemand;
}

void reportHelperMemory(benchmark::State& state) {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  state.counters["helper_peak_rss_KiB"] = static_cast<double>(r.ru_maxrss);
}

// state.range(0): 1 when a helper is kept started; state.range(1): a pause
// in milliseconds between evaluations (not timed), in which the helper that
// answered makes the engine heap of its next evaluation.
void BM_ResolvePacRoute(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0);
  const auto pause = std::chrono::milliseconds(state.range(1));
  const std::string pacUrl = f.server.url("p.pac");
  const StatusOr<rules::Url> target = rules::parseTarget("https://www.target.example:8443");
  for (auto _ : state) {
    const rules::Route r = route::resolveRoute(RequestContext::background(), f.services,
                                               {"pac", "", pacUrl, true}, *target);
    if (r.proxy() == nullptr) state.SkipWithError(r.error().c_str());
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
  }
  reportHelperMemory(state);
}
BENCHMARK(BM_ResolvePacRoute)
    ->ArgNames({"started", "pause_ms"})
    ->Args({0, 0})
    ->Args({0, 200})
    ->Args({1, 0})
    ->Args({1, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ResolvePacRoute)
    ->ArgNames({"started", "pause_ms"})
    ->Args({0, 200})
    ->Args({1, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(4);

void BM_DirectRoute(benchmark::State& state) {
  Fixture& f = fixture();
  const StatusOr<rules::Url> target = rules::parseTarget("https://www.target.example:8443");
  for (auto _ : state) {
    benchmark::DoNotOptimize(route::resolveRoute(RequestContext::background(), f.services,
                                                 {"direct", "", "", true}, *target));
  }
}
BENCHMARK(BM_DirectRoute)->Unit(benchmark::kMicrosecond);

void BM_HelperStartOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const StatusOr<rules::Url> target = rules::parseTarget("https://www.target.example:8443");
  for (auto _ : state) {
    const rules::Route r =
        route::resolveRoute(RequestContext::background(), f.services,
                            {"pac", "", "http://127.0.0.1:1/p.pac", true}, *target);
    if (r.ok()) state.SkipWithError("expected a failed fetch");
  }
}
BENCHMARK(BM_HelperStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchOnly(benchmark::State& state) {
  Fixture& f = fixture();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string pacUrl = f.server.url("p.pac");
  for (auto _ : state) {
    StatusOr<std::string> s = pachelper::fetchScript(pacUrl, 1 << 20, 5000);
    if (!s.ok()) state.SkipWithError(s.status().message().c_str());
  }
}
BENCHMARK(BM_FetchOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvaluateOnly(benchmark::State& state) {
  for (auto _ : state) {
    StatusOr<std::string> s = pachelper::runPacScript(kScript, "https://www.target.example:8443/",
                                                      "www.target.example", 64 << 20);
    if (!s.ok()) state.SkipWithError(s.status().message().c_str());
  }
}
BENCHMARK(BM_EvaluateOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvix
