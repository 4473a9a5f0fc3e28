/*
 * Runs PAC evaluations against a fake resolver that records its calls and counts the strings and
 * sessions still out. The getPACProxy tests run on the calling thread and check the route, the
 * options passed and the cleanup. The resolvePAC tests hold answers back with a promise, so the
 * test decides when an evaluation ends, and read progress from the fake's calls and the free
 * slots. The evaluation threads are shared by the whole process, so a test that holds answers back
 * releases them and waits for its tasks before it ends; a blocked task would take a thread from
 * later tests.
 */
#include "route/pac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host/serve.h"
#include "platform/fake/fake_proxy_resolver.h"
#include "test_streams.h"
#include "wire/frame_length.h"

namespace tarvix::route {
namespace {

using namespace std::chrono_literals;
using platform::FakeProxyResolver;

// Folds a route into one string so that a table row can name its outcome. A route that is ok but
// has no proxy reads as "direct".
std::string text(const rules::Route& route) {
  if (!route.ok()) return "error: " + route.error();
  return route.proxy() != nullptr ? route.proxy()->text : "direct";
}

TEST(GetPACProxy, AnswersOfEveryKindReleaseTheirStringsAndCloseTheSession) {
  // Three words, the third past the 32768th unit: only two are read.
  std::u16string tooLong = u"PROXY p:1";
  // "PROXY p:1" is 9 units, so 32759 spaces fill the text to exactly 32768 and "extra" starts just
  // past the limit.
  tooLong += std::u16string(32768 - tooLong.size(), u' ') + u"extra";
  static const Status kNone;
  // In each answer the first status is the outcome of opening the session and the second that of
  // the evaluation, followed by the access type, the proxy list and the bypass list.
  const struct {
    const char* name;
    FakeProxyResolver::Answer answer;
    const char* pacUrl;
    bool autoDetect;
    bool allowDirect;
    const char* want;
    int code;  // the route error's code
  } cases[] = {
      {"direct allowed",
       {kNone, kNone, 1, std::nullopt, std::nullopt, {}},
       "http://p/",
       0,
       true,
       "direct",
       0},
      {"direct refused",
       {kNone, kNone, 1, u"ignored", u"x", {}},
       "http://p/",
       0,
       false,
       "error: direct probing is disabled",
       0},
      {"named",
       {kNone, kNone, 3, u"p:3128", u"<local>", {}},
       "http://p/",
       0,
       false,
       "http://p:3128",
       0},
      {"named several",
       {kNone, kNone, 3, u"HTTPS s:443; PROXY p:1", std::nullopt, {}},
       "http://p/",
       0,
       false,
       "https://s:443",
       0},
      {"named null list",
       {kNone, kNone, 3, std::nullopt, std::nullopt, {}},
       "http://p/",
       0,
       false,
       "error: unsupported proxy route",
       0},
      {"named over-long list, cut to 32768 units",
       {kNone, kNone, 3, tooLong, std::nullopt, {}},
       "http://p/",
       0,
       false,
       "http://p:1",
       0},
      {"access type 0",
       {kNone, kNone, 0, u"p:1", u"b", {}},
       "http://p/",
       0,
       true,
       "error: unrecognized PAC access type",
       0},
      {"access type 4",
       {kNone, kNone, 4, std::nullopt, u"b", {}},
       "http://p/",
       0,
       true,
       "error: unrecognized PAC access type",
       0},
      {"detection failed",
       {kNone, Status::error("no script", 12180), 3, u"p:1", {}, {}},
       "",
       1,
       true,
       "error: no script",
       12180},
      {"open failed",
       {Status::error("no session", 8), kNone, 1, {}, {}, {}},
       "http://p/",
       0,
       true,
       "error: no session",
       8},
      {"nothing configured",
       {kNone, kNone, 1, {}, {}, {}},
       "",
       0,
       true,
       "error: PAC configuration missing",
       0},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps one row's counts out of the next.
    FakeProxyResolver fake(c.answer);
    const rules::Route route =
        getPACProxy(fake, "https://Intranet:8443/", c.pacUrl, c.autoDetect, c.allowDirect);
    EXPECT_EQ(text(route), c.want) << c.name;
    // Failures made from a message alone have code 0; those of the platform must keep their own,
    // such as 12180 from the evaluation or 8 from the open.
    EXPECT_EQ(route.status().code(), c.code) << c.name;
    // Covers the direct and unrecognized answers too, whose strings are not used for the route but
    // still have to be given back.
    EXPECT_EQ(fake.stringsOut(), 0u) << c.name;
    EXPECT_EQ(fake.sessionsOut(), 0u) << c.name;
    // The streamed operand is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fake.misuse().empty()) << c.name << ": " << fake.misuse().front();
  }
}

TEST(GetPACProxy, OptionsNameThePacUrlOrDetection) {
  FakeProxyResolver fake;
  // A PAC URL wins over detection.
  EXPECT_TRUE(getPACProxy(fake, "https://a/", "http://wpad/p.pac?v=2", true, true).isDirect());
  EXPECT_TRUE(getPACProxy(fake, "https://b:1/", "", true, true).isDirect());
  const std::vector<FakeProxyResolver::Call> calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, u"https://a/");
  // The flags are written as numbers, so the test pins the values that reach the platform and not
  // just the use of the right constant: 2 for a PAC URL, and 1 for detection below.
  EXPECT_EQ(calls[0].flags, 2u);
  // Detection was asked for as well, but the PAC URL branch leaves this field at its default.
  EXPECT_EQ(calls[0].autoDetect, 0u);
  EXPECT_EQ(calls[0].pac, u"http://wpad/p.pac?v=2");
  EXPECT_TRUE(calls[0].reservedZero);
  EXPECT_EQ(calls[1].url, u"https://b:1/");
  EXPECT_EQ(calls[1].flags, 1u);
  EXPECT_EQ(calls[1].autoDetect, 3u);
  EXPECT_FALSE(calls[1].pac.has_value());
  EXPECT_TRUE(calls[1].reservedZero);

  // A text that the platform could not take whole is refused before asking.
  const rules::Route nul = getPACProxy(fake, std::string_view("https://a\0/", 11), "", true, true);
  EXPECT_EQ(nul.error(), "text holds a NUL character");
  // The count stays at 2 because the URL is converted before proxyForUrl is called. The session is
  // already open by then, so the next check shows that the early return closes it.
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.sessionsOut(), 0u);
}

// Five callers at once against answers held back: four evaluate, the fifth
// waits for a slot and gives up at its deadline without evaluating. The four
// return at their deadline too; their slots stay taken until the platform
// answers.
TEST(ResolvePAC, FifthCallerWaitsForASlotAndEndsAtItsDeadline) {
  std::promise<void> release;
  // The future is shared because four evaluations wait on the same one.
  auto fake = std::make_shared<FakeProxyResolver>(FakeProxyResolver::Answer{
      Status(), Status(), 3, u"p:3128", std::nullopt, release.get_future().share()});
  RouteResources services{fake, std::make_shared<PacSlots>(kPacSlotCount)};

  std::vector<std::future<std::pair<rules::Route, std::chrono::milliseconds>>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(std::async(std::launch::async, [&services, i] {
      // The fifth starts once the four hold their slots.
      if (i == 4) {
        while (services.pacSlots->available() != 0) std::this_thread::sleep_for(1ms);
      }
      // Made after the wait above, so the fifth caller's 300 ms start only once the slots are
      // taken and are spent waiting in acquire.
      const RequestContext ctx = RequestContext::background().withTimeout(300ms);
      const auto start = std::chrono::steady_clock::now();
      rules::Route r = resolvePAC(ctx, services, "https://a/", "http://p/", false, true);
      return std::make_pair(std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start));
    }));
  }
  for (auto& f : results) {
    auto [route, took] = f.get();
    EXPECT_EQ(route.error(), "context deadline exceeded");
    // Far above the 300 ms deadline, to allow for a slow machine while still catching a caller
    // that waits for the platform.
    EXPECT_LT(took, 2000ms);
  }
  EXPECT_EQ(fake->calls().size(), 4u);
  EXPECT_EQ(services.pacSlots->available(), 0u);  // the four still evaluate

  release.set_value();
  EXPECT_TRUE(
      services.pacSlots->waitAvailable(kPacSlotCount, std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(fake->calls().size(), 4u);
  // These counts are settled once the slots are back: a task releases its slot after getPACProxy
  // has returned, and by then the strings are freed and the session closed.
  EXPECT_EQ(fake->stringsOut(), 0u);
  EXPECT_EQ(fake->sessionsOut(), 0u);
  EXPECT_TRUE(fake->misuse().empty());

  // With slots free again the answer comes through.
  const rules::Route route =
      resolvePAC(RequestContext::background(), services, "https://a/", "http://p/", false, true);
  EXPECT_EQ(text(route), "http://p:3128");
}

// More slots than evaluation threads: with every thread evaluating, a fifth
// task waits for a thread and is not evaluated; its caller gives up at its
// deadline, and the task runs to its end once a thread is free.
TEST(ResolvePAC, EvaluationsRunOnAtMostOneThreadPerSlotOfTheProcess) {
  std::promise<void> release;
  auto fake = std::make_shared<FakeProxyResolver>(FakeProxyResolver::Answer{
      Status(), Status(), 3, u"p:3128", std::nullopt, release.get_future().share()});
  // Five slots for four threads, so the fifth task gets past acquire and is held up by the pool
  // alone.
  RouteResources services{fake, std::make_shared<PacSlots>(kPacSlotCount + 1)};

  std::vector<std::future<rules::Route>> evaluating;
  for (size_t i = 0; i < kPacSlotCount; ++i) {
    evaluating.push_back(std::async(std::launch::async, [&services] {
      return resolvePAC(RequestContext::background(), services, "https://a/", "http://p/", false,
                        true);
    }));
  }
  while (fake->calls().size() < kPacSlotCount) std::this_thread::sleep_for(1ms);

  // Started only after the fake has seen four calls, which proves that every thread is taken. Any
  // earlier, this request could get a thread itself.
  const RequestContext ctx = RequestContext::background().withTimeout(100ms);
  EXPECT_EQ(resolvePAC(ctx, services, "https://b/", "http://p/", false, true).error(),
            "context deadline exceeded");
  EXPECT_EQ(fake->calls().size(), kPacSlotCount);  // no thread for the fifth
  EXPECT_EQ(services.pacSlots->available(), 0u);   // its task holds its slot

  // Has to come before the get() calls: the four callers have no deadline and would wait forever.
  release.set_value();
  for (auto& f : evaluating) EXPECT_EQ(text(f.get()), "http://p:3128");
  EXPECT_TRUE(
      services.pacSlots->waitAvailable(kPacSlotCount + 1, std::chrono::steady_clock::now() + 5s));
  // Stops the test here if the count is wrong, before back() is used. The late call is the last
  // one because the other four were recorded before its task was queued.
  ASSERT_EQ(fake->calls().size(), kPacSlotCount + 1);
  EXPECT_EQ(fake->calls().back().url, u"https://b/");
  EXPECT_EQ(fake->sessionsOut(), 0u);
}

TEST(ResolvePAC, EndedContextTakesNoSlotWhenNoneIsFree) {
  auto fake = std::make_shared<FakeProxyResolver>();
  // Zero slots are needed because acquire looks for a free slot before it gives up; with one free,
  // even a cancelled context would take it.
  RouteResources services{fake, std::make_shared<PacSlots>(0)};
  const RequestContext ctx = RequestContext::background().withCancel();
  ctx.cancel();
  EXPECT_EQ(resolvePAC(ctx, services, "https://a/", "http://p/", false, true).error(),
            "context canceled");
  EXPECT_TRUE(fake->calls().empty());
}

TEST(ResolvePAC, CancelWhileEvaluatingReturnsAtOnce) {
  std::promise<void> release;
  auto fake = std::make_shared<FakeProxyResolver>(FakeProxyResolver::Answer{
      Status(), Status(), 1, std::nullopt, std::nullopt, release.get_future().share()});
  RouteResources services{fake, std::make_shared<PacSlots>(kPacSlotCount)};
  const RequestContext ctx = RequestContext::background().withCancel();
  // Cancels only once the fake has been called, so the slot is held and the cancellation ends the
  // wait for the result, not the wait for a slot.
  std::thread canceller([&] {
    while (fake->calls().empty()) std::this_thread::sleep_for(1ms);
    ctx.cancel();
  });
  EXPECT_EQ(resolvePAC(ctx, services, "https://a/", "http://p/", false, true).error(),
            "context canceled");
  canceller.join();
  // The caller is back but its task still holds a slot, so 3 of the 4 are free.
  EXPECT_EQ(services.pacSlots->available(), kPacSlotCount - 1);
  release.set_value();
  EXPECT_TRUE(
      services.pacSlots->waitAvailable(kPacSlotCount, std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(fake->sessionsOut(), 0u);
}

// An evaluation that answers after the serving loop has returned, and after
// everything the caller owned is gone, touches nothing freed (run under
// AddressSanitizer): the task owns the facility, the slots and its queue.
TEST(ResolvePAC, LateAnswerAfterServeReturnedTouchesNothingFreed) {
  std::promise<void> release;
  // Weak pointers let the test see when the last owner lets go without being an owner itself.
  std::weak_ptr<FakeProxyResolver> watch;
  std::weak_ptr<PacSlots> watchSlots;
  {
    auto fake = std::make_shared<FakeProxyResolver>(FakeProxyResolver::Answer{
        Status(), Status(), 3, u"p:1", u"b", release.get_future().share()});
    watch = fake;
    auto services = std::make_unique<RouteResources>(
        RouteResources{fake, std::make_shared<PacSlots>(kPacSlotCount)});
    watchSlots = services->pacSlots;
    // Leaves services as the only owner until the task takes its own copies.
    fake.reset();
    std::string input =
        framed(R"({"version":2,"id":"00000000-0000-4000-8000-000000000001","op":"status"})");
    testing::StringReader in(input);
    testing::StringWriter out;
    // Holds services by reference, so serve must return before the reset below.
    const Handler handler = [&services](const RequestContext& ctx, const Request& request) {
      // The loop's end of input cancels this wait; the evaluation goes on.
      const rules::Route r = resolvePAC(ctx, *services, "https://a/", "http://p/", false, true);
      Reply reply;
      reply.ID = request.ID;
      reply.Message = r.error();
      return reply;
    };
    ASSERT_TRUE(serve(RequestContext::background(), in, out, handler).ok());
    EXPECT_NE(out.data().find("context canceled"), std::string::npos) << out.data();
    services.reset();
  }
  ASSERT_FALSE(watch.expired());  // the task still holds the facility
  release.set_value();
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Watches the pointers and not the slot count, because the task releases its slot while its
  // closure still owns both objects.
  while ((!watch.expired() || !watchSlots.expired()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(watchSlots.expired());
}

}  // namespace
}  // namespace tarvix::route
