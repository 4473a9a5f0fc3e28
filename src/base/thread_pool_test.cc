#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it, and that counts the
// tasks that have arrived.
class Gate {
 public:
  void arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void waitArrived(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;
  bool open_ = false;
};

// Threads start only for work and only up to the cap; tasks beyond the busy
// threads wait in the queue up to its bound and are refused past it; once
// started, the same threads run every later task.
TEST(ThreadPool, StartsThreadsOnDemandUpToTheCapAndKeepsThem) {
  ThreadPool pool(3, 2);
  EXPECT_EQ(pool.threads(), 0u);

  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> first;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.post([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        first.insert(std::this_thread::get_id());
      }
      gate.arrive();
    }));
  }
  gate.waitArrived(3);  // all three run at once: one thread each
  EXPECT_EQ(pool.threads(), 3u);

  std::atomic<int> queuedRan{0};
  EXPECT_TRUE(pool.post([&] { ++queuedRan; }));
  EXPECT_TRUE(pool.post([&] { ++queuedRan; }));
  EXPECT_FALSE(pool.post([&] { ADD_FAILURE() << "a refused task ran"; }));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(queuedRan.load(), 0);

  gate.open();
  std::vector<std::future<std::thread::id>> later;
  for (int i = 0; i < 20; ++i) {
    auto done = std::make_shared<std::promise<std::thread::id>>();
    later.push_back(done->get_future());
    // With every thread busy the queue may be full for a moment: retry.
    while (!pool.post([done] { done->set_value(std::this_thread::get_id()); })) {
      std::this_thread::yield();
    }
  }
  for (auto& f : later) EXPECT_EQ(first.count(f.get()), 1u);
  EXPECT_EQ(queuedRan.load(), 2);
  EXPECT_EQ(pool.threads(), 3u);
}

// What a task owns is released once it has run, before its thread waits for
// more work; destroying the pool runs what is still queued and joins.
TEST(ThreadPool, ReleasesWhatATaskOwnsAndDrainsOnDestruction) {
  std::weak_ptr<int> watch;
  std::atomic<int> ran{0};
  {
    ThreadPool pool(1, 10);
    auto owned = std::make_shared<int>(1);
    watch = owned;
    std::promise<void> done;
    ASSERT_TRUE(pool.post([owned = std::move(owned), &done] { done.set_value(); }));
    done.get_future().wait();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(watch.expired());

    Gate gate;
    ASSERT_TRUE(pool.post([&] { gate.arrive(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    gate.waitArrived(1);
    gate.open();
  }
  EXPECT_EQ(ran.load(), 5);
}

// Many posters at once, each waiting for its own short task: every task
// runs once, on no more threads than the cap.
TEST(ThreadPool, ConcurrentPostersShareTheThreads) {
  ThreadPool pool(4, 64);
  constexpr int kPosters = 8;
  constexpr int kRounds = 300;
  std::atomic<long> total{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::promise<void> done;
        ASSERT_TRUE(pool.post([&] {
          ++total;
          done.set_value();
        }));
        done.get_future().wait();
      }
    });
  }
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(total.load(), long{kPosters} * kRounds);
  EXPECT_LE(pool.threads(), 4u);
}

// Once closed, the pool refuses tasks but still runs the ones queued before,
// and join() returns when its threads have run them and ended.
TEST(ThreadPool, ClosedPoolRefusesNewTasksAndRunsQueuedOnes) {
  ThreadPool pool(1, 4);
  Gate gate;
  ASSERT_TRUE(pool.post([&] { gate.arrive(); }));
  gate.waitArrived(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
  pool.close();
  EXPECT_FALSE(pool.post([] { ADD_FAILURE() << "a task posted after close ran"; }));
  EXPECT_EQ(ran.load(), 0);
  std::thread opener([&] { gate.open(); });
  pool.join();
  opener.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace tarvix
