#include "base/request_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using Clock = RequestContext::Clock;

TEST(RequestContext, CancelReachesDescendantsOnlyAndIsIdempotent) {
  RequestContext root = RequestContext::background();
  RequestContext loop = root.withCancel();
  RequestContext child = loop.withTimeout(1h);
  RequestContext grandchild = child.withCancel();
  RequestContext sibling = root.withCancel();

  EXPECT_FALSE(grandchild.done());
  EXPECT_TRUE(grandchild.err().ok());
  loop.cancel();
  loop.cancel();
  EXPECT_TRUE(loop.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  // A child of a cancelled context is born cancelled.
  EXPECT_TRUE(loop.withCancel().done());
}

TEST(RequestContext, DeadlineEndsContextAndIsInherited) {
  RequestContext root = RequestContext::background();
  RequestContext parent = root.withTimeout(30ms);
  RequestContext later = parent.withTimeout(1h);  // keeps the earlier deadline
  ASSERT_TRUE(later.deadline().has_value());
  EXPECT_EQ(*later.deadline(), *parent.deadline());
  EXPECT_FALSE(later.done());
  EXPECT_TRUE(later.waitUntil(Clock::now() + 10s));
  EXPECT_EQ(later.err().message(), "context deadline exceeded");
  // Cancelling after the deadline keeps the deadline as the cause.
  later.cancel();
  EXPECT_EQ(later.err().message(), "context deadline exceeded");
  EXPECT_FALSE(root.deadline().has_value());
}

TEST(RequestContext, WaitersWakeAtOnceOnCancelFromAnotherThread) {
  RequestContext ctx = RequestContext::background().withCancel();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ctx.wait();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  const auto start = Clock::now();
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { ctx.cancel(); });
  for (auto& t : cancellers) t.join();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_LT(Clock::now() - start, 5s);
  // waitUntil returns false when its own time passes first.
  RequestContext live = RequestContext::background().withCancel();
  EXPECT_FALSE(live.waitUntil(Clock::now() + 10ms));
}

TEST(RequestContext, CallbacksRunOnceAndUnregister) {
  RequestContext ctx = RequestContext::background().withCancel();
  int calls = 0;
  int dropped = 0;
  {
    auto kept = ctx.onCancel([&] { ++calls; });
    {
      auto gone = ctx.onCancel([&] { ++dropped; });
    }
    ctx.cancel();
    ctx.cancel();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a cancelled context runs the callback at once.
  int late = 0;
  auto r = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(RequestContext, ChildrenAreReleasedWhenDropped) {
  RequestContext root = RequestContext::background().withCancel();
  for (int i = 0; i < 1000; ++i) {
    RequestContext child = root.withTimeout(1s);
    child.cancel();
  }
  // Cancelling the root after its children are gone reaches nothing stale.
  root.cancel();
  EXPECT_TRUE(root.done());
}

}  // namespace
}  // namespace tarvix
