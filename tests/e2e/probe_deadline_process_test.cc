// Probes through the built host that end at their deadline or at the end of
// input: peers that accept and never answer. The same on every platform.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "e2e/harness/host_harness.h"
#include "e2e/harness/probe_messages.h"
#include "peers/loopback.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ProbeDeadlineProcess : public ::testing::Test {
 protected:
  ProbeDeadlineProcess() { dir_.allowCaller(); }

  std::unique_ptr<HostProcess> start() {
    return std::make_unique<HostProcess>(dir_.executable(), std::vector<std::string>{kCaller},
                                         dir_.baseEnv());
  }

  HostDir dir_;
};

TEST_F(ProbeDeadlineProcess, TimeBudgetEndsSilentPeers) {
  // Both accept connections and never say a word.
  peers::LoopbackServer silentOrigin;
  peers::LoopbackServer silentProxy;
  const struct {
    const char* label;
    Route route;
    const char* gap;
  } kCases[] = {
      {"origin silent in the handshake", {}, "native_tls_error"},
      {"proxy silent after CONNECT",
       {"fixed", "http://" + silentProxy.address(), false},
       "native_route_unavailable"},
  };
  auto host = start();
  for (const auto& c : kCases) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ask(*host, probeRequest(1, "https://" + silentOrigin.address(), 500, c.route)),
              probeReply(1, c.gap))
        << c.label;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 500ms) << c.label;
    // Generous for a loaded machine: the point is that the budget ends the
    // wait, which would otherwise last until the test gives up (30 s).
    EXPECT_LT(took, 8s) << c.label;
  }
}

TEST_F(ProbeDeadlineProcess, BurstAfterAnIdleMomentRunsAtOnce) {
  peers::LoopbackServer silent;
  auto host = start();
  // One probe first: afterwards the host has one worker, idle.
  EXPECT_EQ(ask(*host, probeRequest(100, "https://" + silent.address(), 500)),
            probeReply(100, "native_tls_error"));

  // Then four probes that hang for their whole budget and a status, each in
  // a write of its own. Queued behind one worker, the status would come last
  // and the fourth probe after four budgets.
  constexpr auto kBudget = 1000ms;
  std::map<std::string, Clock::time_point> sent;
  for (int i = 0; i < 4; ++i) {
    sent[requestId(i)] = Clock::now();
    ASSERT_TRUE(host->sendFrame(
        probeRequest(i, "https://" + silent.address(), static_cast<int>(kBudget.count()))));
  }
  const std::string statusId = requestId(4);
  ASSERT_TRUE(host->sendFrame(R"({"version":2,"id":")" + statusId + R"(","op":"status"})"));

  const std::string first = host->readFrame(10s).value_or("<none>");
  EXPECT_NE(first.find(statusId), std::string::npos) << "first reply: " << first;
  EXPECT_NE(first.find(R"("ok":true)"), std::string::npos) << first;
  std::set<std::string> replies;
  for (int i = 0; i < 4; ++i) {
    const std::string reply = host->readFrame(10s).value_or("<none>");
    const Clock::time_point at = Clock::now();
    replies.insert(reply);
    for (const auto& [id, when] : sent) {
      if (reply.find(id) == std::string::npos) continue;
      // Every probe ends at its own deadline, give or take a loaded machine.
      EXPECT_GE(at - when, kBudget) << reply;
      EXPECT_LT(at - when, 2 * kBudget) << reply;
    }
  }
  std::set<std::string> expected;
  for (int i = 0; i < 4; ++i) expected.insert(probeReply(i, "native_tls_error"));
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(silent.accepted(), 5);
}

TEST_F(ProbeDeadlineProcess, EndOfInputCancelsHangingProbesAtOnce) {
  peers::LoopbackServer silent;
  auto host = start();
  std::string input;
  for (int i = 0; i < 8; ++i)
    input += framed(probeRequest(i, "https://" + silent.address(), 15000));
  ASSERT_TRUE(host->send(input));
  // Wait until all 8 have connected, then end the input.
  for (int i = 0; i < 8; ++i) ASSERT_GE(silent.acceptFd(10s), 0) << i;
  const Clock::time_point start = Clock::now();
  host->closeInput();
  std::set<std::string> replies;
  for (int i = 0; i < 8; ++i) replies.insert(host->readFrame(10s).value_or("<none>"));
  EXPECT_EQ(host->wait(10s), 0) << host->stderrText();
  // Generous for a loaded machine, and still well short of the 15 s budget
  // that the probes would otherwise run out.
  EXPECT_LT(Clock::now() - start, 12s);
  std::set<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.insert(probeReply(i, "native_tls_error"));
  EXPECT_EQ(replies, expected);
}

}  // namespace
}  // namespace tarvix::e2e
