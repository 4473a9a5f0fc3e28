#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tarvix {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take `mu` now (try_lock from the thread that
// holds it would be undefined).
bool freeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.tryLock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

// A wait gives the mutex up while it waits (the notifier takes it) and
// holds it again when it returns.
TEST(CondVar, WaitReleasesTheMutexAndHoldsItAgainOnReturn) {
  Flag flag;
  std::thread notifier;
  {
    MutexLock lock(flag.mu);
    notifier = std::thread([&flag] {
      MutexLock inner(flag.mu);
      flag.set = true;
      flag.cv.notifyAll();
    });
    while (!flag.set) flag.cv.wait(flag.mu);
    EXPECT_FALSE(freeElsewhere(flag.mu));
  }
  notifier.join();
  EXPECT_TRUE(freeElsewhere(flag.mu));
}

// A timed wait answers false once its deadline has passed, with the mutex
// held again; waits that end early answer true and are retried.
TEST(CondVar, TimedWaitsAnswerFalseOnlyWhenTheirTimeIsUp) {
  Flag flag;
  MutexLock lock(flag.mu);
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  bool timedOut = false;
  for (int i = 0; i < 1000 && !timedOut; ++i) timedOut = !flag.cv.waitUntil(flag.mu, deadline);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(freeElsewhere(flag.mu));

  const auto start = std::chrono::steady_clock::now();
  timedOut = false;
  for (int i = 0; i < 1000 && !timedOut; ++i) timedOut = !flag.cv.waitFor(flag.mu, 5ms);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  EXPECT_FALSE(freeElsewhere(flag.mu));
}

// A UniqueLock can give its mutex up and take it again, and releases it on
// destruction.
TEST(UniqueLock, ReleasesAndRetakesItsMutex) {
  Mutex mu;
  {
    UniqueLock lock(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    lock.unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
  {
    UniqueLock lock(mu);
    lock.unlock();
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

}  // namespace
}  // namespace tarvix
