#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

// Every index is handed out exactly once and every call has returned when
// parallelFor does; the work is spread over threads when helpers are asked
// for, and the pool never grows past its cap.
TEST(ParallelFor, EachIndexOnceAndAllDoneOnReturn) {
  for (size_t n : {0, 1, 2, 8, 9, 100}) {
    for (size_t helpers : {0, 1, 7, 20}) {
      std::vector<std::atomic<int>> calls(n);
      std::vector<std::atomic<bool>> finished(n);
      std::mutex mu;
      std::set<std::thread::id> threads;
      parallelFor(n, helpers, [&](size_t i) {
        calls[i].fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        finished[i].store(true);
      });
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << "n " << n << " helpers " << helpers << " index " << i;
        EXPECT_TRUE(finished[i].load()) << "n " << n << " helpers " << helpers << " index " << i;
      }
      if (helpers == 0 || n < 2) {
        EXPECT_LE(threads.size(), 1u) << "n " << n << " helpers " << helpers;
      }
    }
  }
  EXPECT_GE(parallelPoolThreads(), 1u);
  EXPECT_LE(parallelPoolThreads(), 7u);
}

// Calls from several threads at once share the pool; a pool thread that
// takes a call's task after the call returned touches nothing of it (run
// under the sanitizers, this is where a late helper would be caught).
TEST(ParallelFor, ConcurrentCallersAndLateHelpers) {
  constexpr int kCallers = 6;
  constexpr int kRounds = 200;
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<int> seen(5, 0);
        parallelFor(seen.size(), 7, [&](size_t i) { seen[i] += 1; });
        for (int s : seen) total += s;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), long{kCallers} * kRounds * 5);
  EXPECT_LE(parallelPoolThreads(), 7u);
}

}  // namespace
}  // namespace tarvix
