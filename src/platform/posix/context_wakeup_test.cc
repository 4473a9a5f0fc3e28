#include "platform/posix/context_wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace tarvix::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextWakeup, PollWakesWhenTheContextIsCancelled) {
  RequestContext ctx = RequestContext::background().withCancel();
  auto wakeup = ContextWakeup::make(ctx);
  ASSERT_TRUE(wakeup.ok());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);  // a descriptor that never becomes ready
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {(*wakeup)->fd(), POLLIN, 0}};
  const int ready = ::poll(fds, 2, (*wakeup)->pollTimeoutMs());
  canceller.join();
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(fds[1].revents & POLLIN);
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  // Made for a context that is already cancelled: readable at once.
  auto late = ContextWakeup::make(ctx);
  ASSERT_TRUE(late.ok());
  pollfd p{(*late)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

// signal() wakes a poll as a cancellation does, and drain() quiets it again
// while the context lives on.
TEST(ContextWakeup, SignalWakesAndDrainQuiets) {
  RequestContext live = RequestContext::background().withCancel();
  auto wakeup = ContextWakeup::make(live);
  ASSERT_TRUE(wakeup.ok());
  pollfd p{(*wakeup)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  for (int round = 0; round < 2; ++round) {
    (*wakeup)->signal();
    (*wakeup)->signal();
    EXPECT_EQ(::poll(&p, 1, 0), 1) << round;
    (*wakeup)->drain();
    EXPECT_EQ(::poll(&p, 1, 0), 0) << round;
  }
  live.cancel();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(ContextWakeup, DeadlineBoundsThePollTimeout) {
  RequestContext none = RequestContext::background();
  auto unbounded = ContextWakeup::make(none);
  ASSERT_TRUE(unbounded.ok());
  EXPECT_EQ((*unbounded)->pollTimeoutMs(), -1);
  EXPECT_LE((*unbounded)->pollTimeoutMs(Clock::now() + 100ms), 100);

  RequestContext soon = none.withTimeout(50ms);
  auto bounded = ContextWakeup::make(soon);
  ASSERT_TRUE(bounded.ok());
  const int ms = (*bounded)->pollTimeoutMs(Clock::now() + 1h);
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 50);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ((*bounded)->pollTimeoutMs(), 0);
}

}  // namespace
}  // namespace tarvix::platform
