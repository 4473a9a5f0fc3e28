// A probe's admission work at its limit: 512 scopes validated, then the origin
// parsed and matched against them, where only the last scope covers it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rules/target.h"

namespace tarvix::rules {
namespace {

constexpr int kScopes = 512;

// 511 scopes of the usual forms that miss the origin, then one that covers it.
std::vector<std::string> scopes(const std::string& pad) {
  std::vector<std::string> list;
  for (int i = 0; i < kScopes - 1; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        list.push_back("https://*." + pad + "corp" + n + ".test");
        break;
      case 1:
        list.push_back("https://" + pad + "host" + n + ".corp.test:8443");
        break;
      case 2:
        list.push_back("https://*." + pad + "corp" + n + ".test:*");
        break;
      default:
        list.push_back("https://*:" + std::to_string(1000 + i));
        break;
    }
  }
  list.push_back("https://*." + pad + "target.test:*");
  return list;
}

void admit(benchmark::State& state, const std::string& pad) {
  const std::vector<std::string> list = scopes(pad);
  const std::string origin = "https://app." + pad + "target.test:8443";
  for (auto _ : state) {
    for (const std::string& scope : list) {
      if (!validScope(scope).ok()) std::abort();
    }
    StatusOr<Url> target = parseTarget(origin);
    if (!target.ok() || !allowedTarget(*target, list)) std::abort();
    benchmark::DoNotOptimize(target);
  }
}

// Short names, as policies usually hold.
void BM_AdmissionShortScopes(benchmark::State& state) { admit(state, ""); }
// Names near the 253-byte limit in every scope (four 60-character labels).
void BM_AdmissionLongScopes(benchmark::State& state) {
  const std::string label(60, 'a');
  admit(state, label + "." + label + "." + label + "." + std::string(30, 'b') + ".");
}

BENCHMARK(BM_AdmissionShortScopes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmissionLongScopes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvix::rules
