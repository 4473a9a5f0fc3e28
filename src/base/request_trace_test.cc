#include "base/request_trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace tarvix {
namespace {

using Clock = std::chrono::steady_clock;

TEST(RequestTrace, RidesOnTheContextAndItsDescendants) {
  const RequestContext root = RequestContext::background();
  EXPECT_EQ(root.trace(), nullptr);
  auto trace = std::make_shared<RequestTrace>(Clock::now());
  const RequestContext traced = root.withTrace(trace);
  const RequestContext child = traced.withTimeout(std::chrono::seconds(5));
  EXPECT_EQ(child.trace(), trace.get());
  EXPECT_EQ(root.withCancel().trace(), nullptr);
  // Added from another thread, with the failure's platform code.
  std::thread([&] {
    tracePhase(child, "route", Clock::now(), Status::error("download failed", 12167));
  }).join();
  tracePhase(root, "lookup", Clock::now(), Status::error("ignored: not traced"));
  const RequestTrace::Snapshot s = trace->snapshot();
  ASSERT_EQ(s.phases.size(), 1u);
  EXPECT_EQ(s.phases[0].error, "download failed (code 12167)");
  EXPECT_EQ(s.failedPhase, "route");
  EXPECT_EQ(traceErrorText(Status::error("code 5 said", 5)), "code 5 said");
}

}  // namespace
}  // namespace tarvix
