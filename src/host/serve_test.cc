#include "host/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "test_streams.h"
#include "wire/frame_length.h"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::BlockingPipe;
using testing::StringReader;
using testing::StringWriter;

std::string idOf(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string requestBody(int n, std::string_view op = "hold") {
  return std::string(R"({"version":2,"id":")") + idOf(n) + R"(","op":")" + std::string(op) +
         R"("})";
}

// Splits the written frames into their bodies.
std::vector<std::string> bodies(const std::string& out) {
  std::vector<std::string> result;
  size_t pos = 0;
  while (pos + kFrameLengthSize <= out.size()) {
    const size_t n = decodeFrameLength(out.data() + pos);
    result.push_back(out.substr(pos + kFrameLengthSize, n));
    pos += kFrameLengthSize + n;
  }
  EXPECT_EQ(pos, out.size()) << "a partial frame was written";
  return result;
}

std::string busyBody(int n) {
  return std::string(R"({"version":2,"id":")") + idOf(n) +
         R"(","ok":false,"gap":"native_capacity","message":"Native host is busy"})";
}

std::string doneBody(int n, std::string_view message) {
  return std::string(R"({"version":2,"id":")") + idOf(n) + R"(","ok":true,"message":")" +
         std::string(message) + R"("})";
}

// A handler whose "hold" requests wait until released or cancelled.
class HoldingHandler {
 public:
  Reply operator()(const RequestContext& ctx, const Request& request) {
    Reply reply;
    reply.ID = request.ID;
    reply.OK = true;
    if (request.Op == "hold") {
      ++started_;
      UniqueLock lock(mu_);
      while (!released_ && !ctx.done()) {
        lock.unlock();
        ctx.waitUntil(std::chrono::steady_clock::now() + 5ms);
        lock.lock();
      }
      reply.Message = released_ ? "released" : "cancelled";
    } else {
      reply.Message = "quick";
    }
    return reply;
  }
  // The handler to give serve; this object must outlive the loop.
  Handler asHandler() {
    return
        [this](const RequestContext& ctx, const Request& request) { return (*this)(ctx, request); };
  }
  void release() {
    MutexLock lock(mu_);
    released_ = true;
  }
  int started() const { return started_.load(); }

 private:
  std::atomic<int> started_{0};
  Mutex mu_;
  bool released_ = false;
};

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Serve, NinthConcurrentRequestIsBusyWithItsOwnId) {
  BlockingPipe in;
  StringWriter out;
  HoldingHandler handler;
  auto done = std::async(std::launch::async, [&] {
    return serve(RequestContext::background(), in, out, handler.asHandler());
  });
  for (int i = 1; i <= 9; ++i) in.push(framed(requestBody(i)));
  ASSERT_TRUE(eventually([&] { return bodies(out.data()).size() == 1; }));
  EXPECT_EQ(bodies(out.data())[0], busyBody(9));
  ASSERT_TRUE(eventually([&] { return handler.started() == 8; }));

  // After one of the eight has replied, the next request is accepted.
  handler.release();
  ASSERT_TRUE(eventually([&] { return bodies(out.data()).size() == 9; }));
  in.push(framed(requestBody(10, "quick")));
  ASSERT_TRUE(eventually([&] { return bodies(out.data()).size() == 10; }));
  in.close();
  ASSERT_TRUE(done.get().ok());
  const auto all = bodies(out.data());
  EXPECT_EQ(all.back(), doneBody(10, "quick"));
  std::set<std::string> released(all.begin() + 1, all.begin() + 9);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(released.count(doneBody(i, "released")), 1u) << i;
}

// A caller may send its next request the moment it reads a reply: with all
// other slots held, that request must find the replying worker's slot free,
// not be refused as busy because the worker has not yet given it back.
TEST(Serve, ARequestSentOnReadingAReplyIsAccepted) {
  BlockingPipe in;
  HoldingHandler handler;
  std::atomic<int> quickStarted{0};
  const Handler counting = [&](const RequestContext& ctx, const Request& request) {
    if (request.Op == "quick") ++quickStarted;
    return handler(ctx, request);
  };
  // The caller's side of the output: on reading the first reply (the quick
  // request 8), it sends request 9 and waits until the loop has started it.
  class ReplyingWriter : public platform::ByteWriter {
   public:
    ReplyingWriter(BlockingPipe& in, std::atomic<int>& started) : in_(in), started_(started) {}
    Status write(std::string_view data) override {
      out_.write(data).ignore();
      if (first_.exchange(false)) {
        in_.push(framed(requestBody(9, "quick")));
        // Bounded: if the loop refused it, it is waiting for this write.
        startedNext_ = eventually([&] { return started_.load() == 2; });
      }
      return Status();
    }
    StringWriter out_;
    std::atomic<bool> first_{true};
    bool startedNext_ = false;

   private:
    BlockingPipe& in_;
    std::atomic<int>& started_;
  } out(in, quickStarted);

  auto done = std::async(std::launch::async,
                         [&] { return serve(RequestContext::background(), in, out, counting); });
  for (int i = 1; i <= 7; ++i) in.push(framed(requestBody(i)));
  ASSERT_TRUE(eventually([&] { return handler.started() == 7; }));
  in.push(framed(requestBody(8, "quick")));
  ASSERT_TRUE(eventually([&] { return bodies(out.out_.data()).size() == 2; }));
  handler.release();
  in.close();
  ASSERT_TRUE(done.get().ok());
  EXPECT_TRUE(out.startedNext_);
  const auto all = bodies(out.out_.data());
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0], doneBody(8, "quick"));
  EXPECT_EQ(all[1], doneBody(9, "quick"));
}

// Each accepted request runs at once, whatever threads the loop has already:
// none, one that has just finished, or several that are idle.
TEST(Serve, EveryAcceptedRequestStartsWithoutWaitingForAnother) {
  BlockingPipe in;
  StringWriter out;
  HoldingHandler handler;
  struct {
    Mutex mu;
    std::vector<std::chrono::steady_clock::time_point> times GUARDED_BY(mu);
  } accepted;
  const Handler recording = [&](const RequestContext& ctx, const Request& request) {
    {
      MutexLock lock(accepted.mu);
      accepted.times.push_back(request.accepted);
      EXPECT_LE(request.accepted, std::chrono::steady_clock::now());
    }
    return handler(ctx, request);
  };
  auto done = std::async(std::launch::async,
                         [&] { return serve(RequestContext::background(), in, out, recording); });
  // Should a request wait behind another, the loop still ends with the test.
  struct Unblock {
    BlockingPipe& in;
    HoldingHandler& handler;
    ~Unblock() {
      handler.release();
      in.close();
    }
  } unblock{in, handler};
  int next = 1;
  int holds = 0;
  for (const int burst : {1, 2, 4}) {
    // A quick request first, so that a thread has just finished.
    in.push(framed(requestBody(next++, "quick")));
    ASSERT_TRUE(eventually([&] { return bodies(out.data()).size() == size_t(next - 1 - holds); }));
    for (int i = 0; i < burst; ++i) in.push(framed(requestBody(next++)));
    holds += burst;
    // Nothing is released: each of them must be running on a thread of its own.
    ASSERT_TRUE(eventually([&] { return handler.started() == holds; })) << burst;
  }
  handler.release();
  ASSERT_TRUE(eventually([&] { return bodies(out.data()).size() == 10u; }));
  in.close();
  ASSERT_TRUE(done.get().ok());
  MutexLock lock(accepted.mu);
  EXPECT_EQ(accepted.times.size(), 10u);
  for (const auto& at : accepted.times) EXPECT_NE(at, std::chrono::steady_clock::time_point());
}

TEST(Serve, EndOfInputCancelsRunningRequestsAndAnswersThem) {
  std::string input;
  for (int i = 1; i <= 3; ++i) input += framed(requestBody(i));
  StringReader in(input);
  StringWriter out;
  HoldingHandler handler;
  Status result = serve(RequestContext::background(), in, out, handler.asHandler());
  EXPECT_TRUE(result.ok()) << result.message();
  auto all = bodies(out.data());
  ASSERT_EQ(all.size(), 3u);
  std::sort(all.begin(), all.end());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(all[i - 1], doneBody(i, "cancelled"));
}

TEST(Serve, InvalidRequestStopsTheLoopAfterRunningRepliesAreWritten) {
  const std::string good = framed(requestBody(1));
  struct Case {
    std::string body;
  };
  const std::string kBad[] = {
      R"({"version":1,"id":")" + idOf(2) + R"("})",
      R"({"version":2,"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
      R"({"version":2})",
      R"({"version":2,"id":")" + idOf(2) + R"(","unknown":true})",
      R"({"version":2,"id":")" + idOf(2) + R"("} {})",
      "not json",
  };
  for (const std::string& bad : kBad) {
    StringReader in(good + framed(bad) + framed(requestBody(3, "quick")));
    StringWriter out;
    HoldingHandler handler;
    Status result = serve(RequestContext::background(), in, out, handler.asHandler());
    EXPECT_EQ(result.message(), "invalid native request") << bad;
    // The running request was cancelled and answered; the one after the bad
    // frame was never read.
    EXPECT_EQ(bodies(out.data()), std::vector<std::string>{doneBody(1, "cancelled")}) << bad;
  }
}

TEST(Serve, FailedWriteStopsAtTheNextFrame) {
  // The first reply's write fails; the loop notices before the third frame.
  std::string input = framed(requestBody(1, "quick"));
  BlockingPipe in;
  StringWriter out;
  out.failAfter(0);
  HoldingHandler handler;
  auto done = std::async(std::launch::async, [&] {
    return serve(RequestContext::background(), in, out, handler.asHandler());
  });
  in.push(input);
  ASSERT_TRUE(eventually([&] { return out.writes() >= 1; }));
  in.push(framed(requestBody(2, "quick")));
  in.push(framed(requestBody(3, "quick")));
  in.close();
  EXPECT_EQ(done.get().message(), "context canceled");
  EXPECT_EQ(out.data(), "");
  EXPECT_LE(out.writes(), 1);  // the writer kept its first failure

  // If the input ends first, the loop ends cleanly.
  StringReader in2(framed(requestBody(1, "quick")));
  StringWriter out2;
  out2.failAfter(0);
  EXPECT_TRUE(serve(RequestContext::background(), in2, out2, handler.asHandler()).ok());
}

// How the input ends decides the result; every request read before the end
// is answered.
TEST(Serve, InputOutcomes) {
  const std::string good = framed(requestBody(1, "quick"));
  struct Case {
    const char* name;
    std::string input;
    size_t replies;
    std::string message;
  };
  const Case kCases[] = {
      {"empty input", "", 0, ""},
      {"one frame", good, 1, ""},
      {"end at a frame boundary", good + good, 2, ""},
      {"header then end", good + frameLength(10), 1, ""},
      {"one header byte", std::string("\x01", 1), 0, "unexpected EOF"},
      {"end inside header", good + std::string("\x05\x00", 2), 1, "unexpected EOF"},
      {"end inside body", good + frameLength(10) + "{}", 1, "unexpected EOF"},
      {"length zero", std::string("\x00\x00\x00\x00", 4), 0, "invalid native message size"},
      {"length zero after a frame", good + frameLength(0), 1, "invalid native message size"},
      {"length 819201", frameLength(819201), 0, "invalid native message size"},
      {"length 4 GiB", frameLength(0xFFFFFFFFu), 0, "invalid native message size"},
      {"array body", framed("[]"), 0, "invalid native request"},
      {"bad frame after good ones", good + good + framed("{"), 2, "invalid native request"},
      {"trailing white space", framed(requestBody(1, "quick") + " \n"), 1, ""},
  };
  for (const Case& c : kCases) {
    StringReader in(c.input);
    StringWriter out;
    HoldingHandler handler;
    Status s = serve(RequestContext::background(), in, out, handler.asHandler());
    EXPECT_EQ(s.message(), c.message) << c.name;
    const auto all = bodies(out.data());
    EXPECT_EQ(all.size(), c.replies) << c.name;
    for (const std::string& body : all) EXPECT_EQ(body, doneBody(1, "quick")) << c.name;
  }
}

}  // namespace
}  // namespace tarvix
