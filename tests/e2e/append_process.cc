// Appends through the built host over real pipes: the busy answer while
// appends wait for a lock held elsewhere, the end of input with appends
// waiting, and appends from one host and from several hosts to one report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/host_harness.h"

namespace tarvix::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kReporter = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::string requestId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-%012d", n);
  return text;
}

std::string batchText(int n) {
  return "{ \"schemaVersion\": 1, \"batchId\": \"" + uuid(n) + "\", \"reporterId\": \"" +
         kReporter + "\",\n \"events\": [ { \"eventId\": \"" + uuid(1000000 + n) +
         "\", \"type\": \"observation\", \"data\": { \"n\": " + std::to_string(n) + " } } ] }";
}

std::string lineOf(int n) {
  return "{\"schemaVersion\":1,\"batchId\":\"" + uuid(n) + "\",\"reporterId\":\"" + kReporter +
         "\",\"events\":[{\"eventId\":\"" + uuid(1000000 + n) +
         "\",\"type\":\"observation\",\"data\":{\"n\":" + std::to_string(n) + "}}]}\n";
}

std::string appendRequest(int id, int batch, const std::string& directory = "") {
  std::string body = R"({"version":2,"id":")" + requestId(id) + R"(","op":"append",)";
  if (!directory.empty()) body += R"("reportDirectory":")" + directory + R"(",)";
  return body + R"("filename":"reports.jsonl","retentionDays":7,"batch":)" + batchText(batch) + "}";
}

std::string okReply(int id) { return R"({"version":2,"id":")" + requestId(id) + R"(","ok":true})"; }

std::string failReply(int id, const std::string& message) {
  return R"({"version":2,"id":")" + requestId(id) + R"(","ok":false,"message":")" + message +
         R"("})";
}

std::string busyReply(int id) {
  return R"({"version":2,"id":")" + requestId(id) +
         R"(","ok":false,"gap":"native_capacity","message":"Native host is busy"})";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppendProcess : public ::testing::Test {
 protected:
  AppendProcess() { dir_.allowCaller(); }
  fs::path reports() const { return fs::path(dir_.dataDir()) / "Tarvix/Reports"; }

  HostDir dir_;
};

TEST_F(AppendProcess, StoresTheBatchAndAnswersItsFailures) {
  HostProcess host(dir_.executable(), {kCaller}, dir_.baseEnv());
  std::vector<std::string> replies;
  for (const std::string& body :
       {appendRequest(1, 1), appendRequest(2, 1), appendRequest(3, 2, "..\\\\x")}) {
    ASSERT_TRUE(host.sendFrame(body));
    const auto reply = host.readFrame();
    ASSERT_TRUE(reply.has_value());
    replies.push_back(*reply);
  }
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderrText(), "");
  EXPECT_EQ(replies, (std::vector<std::string>{okReply(1), okReply(2),
                                               failReply(3, "Invalid relative report directory")}));
  EXPECT_EQ(readFile(reports() / "reports.jsonl"), lineOf(1));

  auto env = dir_.baseEnv();
  env["LOCALAPPDATA"] = "";
  RunResult r = runHost(dir_.executable(), {kCaller}, env, frame(appendRequest(4, 3)));
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], failReply(4, "local application data directory unavailable"));
}

TEST_F(AppendProcess, NinthRequestIsBusyWhileEightWaitForTheLock) {
  HeldLock lock(reports() / "reports.jsonl.lock");
  ASSERT_TRUE(lock.held());
  HostProcess host(dir_.executable(), {kCaller}, dir_.baseEnv());
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(host.sendFrame(appendRequest(i, i)));
  ASSERT_TRUE(host.sendFrame(appendRequest(9, 9)));
  // Only the busy answer can come while the eight wait.
  const auto busy = host.readFrame(std::chrono::seconds(3));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(*busy, busyReply(9));
  EXPECT_FALSE(host.readFrame(milliseconds(300)).has_value());

  lock.release();
  std::vector<std::string> replies;
  for (int i = 0; i < 8; ++i) {
    const auto reply = host.readFrame(std::chrono::seconds(5));
    ASSERT_TRUE(reply.has_value()) << i;
    replies.push_back(*reply);
  }
  std::sort(replies.begin(), replies.end());
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(replies[static_cast<size_t>(i - 1)], okReply(i));
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);

  // Every line whole and once; the busy request stored nothing.
  std::vector<std::string> lines;
  std::string content = readFile(reports() / "reports.jsonl");
  for (size_t at = 0; at < content.size();) {
    const size_t end = content.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(content.substr(at, end + 1 - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 8; ++i) expected.push_back(lineOf(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(fs::file_size(reports() / "reports.jsonl.lock"), 0u);
}

TEST_F(AppendProcess, EndOfInputEndsTheWaitsAndAnswersEveryAppend) {
  HeldLock lock(reports() / "reports.jsonl.lock");
  ASSERT_TRUE(lock.held());
  HostProcess host(dir_.executable(), {kCaller}, dir_.baseEnv());
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(host.sendFrame(appendRequest(i, i)));
  std::this_thread::sleep_for(milliseconds(200));  // let all eight reach the lock
  const auto start = Clock::now();
  host.closeInput();
  std::vector<std::string> replies;
  for (int i = 0; i < 8; ++i) {
    const auto reply = host.readFrame(std::chrono::seconds(10));
    ASSERT_TRUE(reply.has_value()) << i;
    replies.push_back(*reply);
  }
  // The loop cancels the waits rather than letting them run out their time.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderrText(), "");
  std::sort(replies.begin(), replies.end());
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(replies[static_cast<size_t>(i - 1)], failReply(i, "report lock timed out"));
  }
  EXPECT_FALSE(fs::exists(reports() / "reports.jsonl"));
}

// Splits a report into lines, failing on a partial one.
std::vector<std::string> linesOf(const std::string& content) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < content.size();) {
    const size_t end = content.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "partial last line";
    if (end == std::string::npos) break;
    lines.push_back(content.substr(at, end + 1 - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(AppendProcess, FourHostsAndEightRequestsEachShareOneReport) {
  constexpr int kHosts = 4;
  constexpr int kRounds = 6;
  constexpr int kInFlight = 8;
  std::vector<std::string> failures(kHosts);
  std::vector<std::thread> threads;
  for (int h = 0; h < kHosts; ++h) {
    threads.emplace_back([&, h] {
      HostProcess host(dir_.executable(), {kCaller}, dir_.baseEnv());
      // Rounds of eight requests at once; a round is answered before the
      // next is sent, so each host's rounds are stored in order. A slot is
      // freed only after its reply is written, so a request of the next round
      // may be answered busy: it is sent again, as the extension would.
      for (int round = 0; round < kRounds; ++round) {
        std::vector<int> pending;
        for (int k = 0; k < kInFlight; ++k) {
          pending.push_back(1 + (h * kRounds + round) * kInFlight + k);
        }
        for (int attempt = 0; !pending.empty() && attempt < 50; ++attempt) {
          for (int n : pending) host.sendFrame(appendRequest(n, n));
          std::vector<int> again;
          for (size_t k = 0; k < pending.size(); ++k) {
            const auto reply = host.readFrame(std::chrono::seconds(20));
            if (!reply) break;
            bool matched = false;
            for (int n : pending) {
              if (*reply == okReply(n)) matched = true;
              if (*reply == busyReply(n)) {
                again.push_back(n);
                matched = true;
              }
            }
            if (!matched) failures[h] += "unexpected reply " + *reply + ";";
          }
          pending = again;
        }
        if (!pending.empty()) failures[h] += "round " + std::to_string(round) + " never done;";
      }
      host.closeInput();
      if (host.wait() != 0) failures[h] += "exit status;";
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  const std::vector<std::string> lines = linesOf(readFile(reports() / "reports.jsonl"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kHosts * kRounds * kInFlight));
  std::vector<int> position(kHosts * kRounds * kInFlight + 1, -1);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t at = lines[i].find("\"n\":");
    ASSERT_NE(at, std::string::npos) << lines[i];
    const int n = std::stoi(lines[i].substr(at + 4));
    ASSERT_TRUE(n >= 1 && n < static_cast<int>(position.size())) << lines[i];
    EXPECT_EQ(lines[i], lineOf(n));  // whole
    EXPECT_EQ(position[static_cast<size_t>(n)], -1) << "stored twice: " << n;
    position[static_cast<size_t>(n)] = static_cast<int>(i);
  }
  // Within one host, every line of a round comes after every line of the
  // round before.
  for (int h = 0; h < kHosts; ++h) {
    for (int round = 1; round < kRounds; ++round) {
      int lastBefore = -1, firstNow = 1 << 30;
      for (int k = 0; k < kInFlight; ++k) {
        lastBefore = std::max(lastBefore, position[1 + (h * kRounds + round - 1) * kInFlight + k]);
        firstNow = std::min(firstNow, position[1 + (h * kRounds + round) * kInFlight + k]);
      }
      EXPECT_LT(lastBefore, firstNow) << "host " << h << " round " << round;
    }
  }
}

}  // namespace
}  // namespace tarvix::e2e
