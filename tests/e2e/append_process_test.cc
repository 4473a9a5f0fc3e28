// Appends through the built host over real pipes: the busy answer while
// appends wait for a lock held elsewhere, the end of input with appends
// waiting, appends from one host and from several hosts to one report, and
// report files tampered with while appends run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/mutex.h"
#include "e2e/harness/host_harness.h"
#include "report/append.h"

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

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

std::string appendRequest(int id, int batch, const std::string& directory = "",
                          const std::string& filename = "reports.jsonl") {
  std::string body = R"({"version":2,"id":")" + requestId(id) + R"(","op":"append",)";
  if (!directory.empty()) body += R"("reportDirectory":")" + directory + R"(",)";
  return body + R"("filename":")" + filename + R"(","retentionDays":7,"batch":)" +
         batchText(batch) + "}";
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
  RunResult r = runHost(dir_.executable(), {kCaller}, env, framed(appendRequest(4, 3)));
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
  // The loop cancels the waits rather than letting them run out their time,
  // which would end at least 5.8 s from here: generous for a loaded machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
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

// The rotation stamp of the current UTC time, for a rotated report of today.
[[maybe_unused]] std::string stampNow() {
  return report::rotationStamp(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Sends rounds of eight appends of batches first, first+1, ... and waits for
// every round's replies; busy requests are sent again. Batches answered ok
// go to `acked`, other replies to `failures` unless `allowed` names their
// message; a reply missing for 10 seconds ends the rounds with "no reply".
[[maybe_unused]] void appendRounds(HostProcess& host, int first, int rounds, std::set<int>& acked,
                                   std::string& failures,
                                   const std::vector<std::string>& allowed = {}) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> pending;
    for (int k = 0; k < 8; ++k) pending.push_back(first + round * 8 + k);
    for (int attempt = 0; !pending.empty() && attempt < 50; ++attempt) {
      for (int n : pending) host.sendFrame(appendRequest(n, n));
      std::vector<int> again;
      for (size_t k = 0; k < pending.size(); ++k) {
        const auto reply = host.readFrame(std::chrono::seconds(10));
        if (!reply) {
          failures += "no reply;";
          return;
        }
        bool matched = false;
        for (int n : pending) {
          if (*reply == okReply(n)) acked.insert(n);
          if (*reply == busyReply(n)) again.push_back(n);
          matched = matched || *reply == okReply(n) || *reply == busyReply(n);
          for (const std::string& message : allowed) {
            matched = matched || *reply == failReply(n, message);
          }
        }
        // The first few tell what went wrong.
        if (!matched && failures.size() < 1000) failures += "unexpected reply " + *reply + ";";
      }
      pending = again;
    }
  }
}

// Every line of the report whole and once, and every acknowledged batch
// among them.
[[maybe_unused]] void expectStoredOnce(const std::string& content, const std::set<int>& acked) {
  std::set<int> stored;
  for (const std::string& line : linesOf(content)) {
    const size_t at = line.find("\"n\":");
    ASSERT_NE(at, std::string::npos) << line;
    const int n = std::stoi(line.substr(at + 4));
    EXPECT_EQ(line, lineOf(n)) << "torn line";
    EXPECT_TRUE(stored.insert(n).second) << "stored twice: " << n;
  }
  for (int n : acked) EXPECT_EQ(stored.count(n), 1u) << "acknowledged but missing: " << n;
}

TEST_F(AppendProcess, FileNameOfRotatedFormIsRefusedAndOtherReportsKept) {
  // r.20200101T000000000000000Z.jsonl would be pruned as a rotated report of
  // r.jsonl, acknowledged batches and all.
  const std::string name = "r.20200101T000000000000000Z.jsonl";
  RunResult r =
      runHost(dir_.executable(), {kCaller}, dir_.baseEnv(),
              framed(appendRequest(1, 1, "", name)) + framed(appendRequest(2, 2, "", "r.jsonl")));
  std::sort(r.replies.begin(), r.replies.end());
  EXPECT_EQ(r.replies, (std::vector<std::string>{failReply(1, "invalid managed report settings"),
                                                 okReply(2)}));
  EXPECT_FALSE(fs::exists(reports() / name));
  EXPECT_EQ(readFile(reports() / "r.jsonl"), lineOf(2));
}

// Attacks through POSIX file operations (FIFOs, RENAME_EXCHANGE, unlinking
// an open lock file, hard links); the Windows side of these defences is
// shown by the Windows platform's own tests.
#ifndef _WIN32

TEST_F(AppendProcess, FifoSwappedForARotatedReportNeverWedgesTheHost) {
  fs::create_directories(reports());
  const fs::path rotatedReport = reports() / ("reports." + stampNow() + ".jsonl");
  const fs::path fifo = reports() / "swap.fifo";
  { std::ofstream(rotatedReport, std::ios::binary) << lineOf(100000); }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, rotatedReport.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) ==
          0) {
        ++swaps;
      }
    }
  });
  std::set<int> acked;
  std::string failures;
  {
    HostProcess host(dir_.executable(), {kCaller}, dir_.baseEnv());
    appendRounds(host, 1, 25, acked, failures, {"cannot read rotated report"});
    host.closeInput();
    EXPECT_EQ(host.wait(std::chrono::seconds(10)), 0) << "host did not end at end of input";
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(failures, "");
  EXPECT_GT(swaps.load(), 100);
  EXPECT_FALSE(acked.empty());
  // Put the report back in its place; the next append works.
  struct stat st {};
  ASSERT_EQ(::lstat(rotatedReport.c_str(), &st), 0);
  if (!S_ISREG(st.st_mode)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, rotatedReport.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE),
              0);
  }
  RunResult r =
      runHost(dir_.executable(), {kCaller}, dir_.baseEnv(), framed(appendRequest(500, 500)));
  EXPECT_EQ(r.replies, std::vector<std::string>{okReply(500)});
  acked.insert(500);
  expectStoredOnce(readFile(reports() / "reports.jsonl"), acked);
}

// The lock file deleted every millisecond lets two writers hold the report
// lock on two lock files at once. Seven times during the run, after every
// 60 acknowledged batches, the active report is made to look last written
// yesterday, so that the next append rotates it: seven rotations at most,
// fewer than the eight rotated reports retained, so every acknowledged batch
// must stay stored, once and whole, in the active or a rotated report. A
// writer that renames the report by name after another has rotated it, or
// that searches a report about to be renamed, rotates more often than that
// and prunes acknowledged lines.
TEST_F(AppendProcess, LockFileUnlinkedWhileHostsAppendAndRotateLosesNothing) {
  constexpr int kHosts = 6;
  constexpr int kRounds = 10;
  constexpr int kEvery = 60;  // acknowledged batches between two ageings
  constexpr int kAgeings = 7;
  fs::create_directories(reports());
  const fs::path lockFile = reports() / "reports.jsonl.lock";
  const fs::path active = reports() / "reports.jsonl";
  std::atomic<bool> stop{false};
  std::atomic<int> unlinked{0};
  std::thread unlinker([&] {
    while (!stop) {
      if (::unlink(lockFile.c_str()) == 0) ++unlinked;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  struct {
    Mutex mu;
    CondVar changed;
    std::set<int> acked GUARDED_BY(mu);
    int hostsDone GUARDED_BY(mu) = 0;
  } progress;
  int aged = 0;
  std::thread ager([&] {
    MutexLock lock(progress.mu);
    for (int k = 1; k <= kAgeings; ++k) {
      while (progress.acked.size() < static_cast<size_t>(k * kEvery) &&
             progress.hostsDone != kHosts) {
        progress.changed.wait(progress.mu);
      }
      if (progress.hostsDone == kHosts) return;
      // Yesterday by the clock; a missing report (between a rename and the
      // next creation) is simply not aged.
      struct timespec times[2];
      ::clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= 24 * 3600;
      times[1] = times[0];
      if (::utimensat(AT_FDCWD, active.c_str(), times, 0) == 0) ++aged;
    }
  });
  std::vector<std::string> failures(kHosts);
  std::vector<std::thread> threads;
  for (int h = 0; h < kHosts; ++h) {
    threads.emplace_back([&, h] {
      HostProcess host(dir_.executable(), {kCaller}, dir_.baseEnv());
      for (int round = 0; round < kRounds; ++round) {
        std::set<int> mine;
        appendRounds(host, 1 + (h * kRounds + round) * 8, 1, mine, failures[h]);
        MutexLock lock(progress.mu);
        progress.acked.insert(mine.begin(), mine.end());
        progress.changed.notifyAll();
      }
      host.closeInput();
      if (host.wait() != 0) failures[h] += "exit status;";
      MutexLock lock(progress.mu);
      ++progress.hostsDone;
      progress.changed.notifyAll();
    });
  }
  for (std::thread& t : threads) t.join();
  ager.join();
  stop = true;
  unlinker.join();
  std::set<int> acked;
  {
    MutexLock lock(progress.mu);
    acked = progress.acked;
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_GT(unlinked.load(), 10);
  EXPECT_EQ(acked.size(), static_cast<size_t>(kHosts * kRounds * 8));

  // Each ageing rotates one report at most, and at least one was rotated.
  std::string content = readFile(active);
  int rotations = 0;
  for (const auto& entry : fs::directory_iterator(reports())) {
    const std::string name = entry.path().filename().string();
    if (name == "reports.jsonl" || name == "reports.jsonl.lock") continue;
    ++rotations;
    content += readFile(entry.path());
  }
  EXPECT_GE(rotations, 1);
  EXPECT_LE(rotations, aged);
  expectStoredOnce(content, acked);

  // The report still takes appends.
  RunResult r =
      runHost(dir_.executable(), {kCaller}, dir_.baseEnv(), framed(appendRequest(1, 9999)));
  EXPECT_EQ(r.replies, std::vector<std::string>{okReply(1)});
}

// The system calls of the host, traced: each stored line reaches stable
// storage (fdatasync of the report's own descriptor has returned) before the
// reply's first byte is written, and a duplicate needs no flush.
TEST_F(AppendProcess, EveryStoredLineIsFlushedBeforeItsReply) {
  const char* const strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
  if (std::system("/usr/bin/strace -o /dev/null true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "processes cannot be traced here";
  }
  const std::string log = dir_.path() + "/calls.log";
  auto env = dir_.baseEnv();
  // The leak checker of a sanitizer build cannot run under a tracer.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  {
    HostProcess host(strace,
                     {"-f", "-qq", "-y", "-e", "trace=fdatasync,fsync,write", "-o", log,
                      dir_.executable(), kCaller},
                     env);
    for (int n : {1, 2, 2}) {
      ASSERT_TRUE(host.sendFrame(appendRequest(n, n)));
      const auto reply = host.readFrame();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, okReply(n));
    }
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
  }
  EXPECT_EQ(readFile(reports() / "reports.jsonl"), lineOf(1) + lineOf(2));

  // The order of events: S, a flush of reports.jsonl done; R, a reply begun.
  const std::string report = "/Tarvix/Reports/reports.jsonl>";
  std::map<std::string, bool> pending;  // By thread: a flush of the report under way.
  std::string events;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    const bool flush =
        line.find("fdatasync(") != std::string::npos || line.find(" fsync(") != std::string::npos;
    if (flush && line.find(report) != std::string::npos) {
      if (line.find("<unfinished") != std::string::npos) {
        pending[pid] = true;
      } else if (line.find(") = 0") != std::string::npos) {
        events += 'S';
      }
    } else if (line.find("sync resumed>") != std::string::npos && pending[pid]) {
      pending[pid] = false;
      if (line.find(") = 0") != std::string::npos) events += 'S';
    } else if (line.find("write(1<pipe:") != std::string::npos) {
      // One reply may take more than one write.
      if (events.empty() || events.back() != 'R') events += 'R';
    }
  }
  // The duplicate's reply follows the second one with no flush between.
  EXPECT_EQ(events, "SRSR") << readFile(log);
}

TEST_F(AppendProcess, HardLinkedReportFilesAreRefusedAndTheirTargetsUntouched) {
  const struct {
    const char* name;  // Linked into the report directory; "rotated" for today's rotated name.
    int ageDays;       // Of the linked file: 30 makes an active report expired.
    const char* message;
  } kCases[] = {
      {"reports.jsonl", 30, "cannot open active report"},
      {"reports.jsonl.lock", 30, "cannot open report lock"},
      {"rotated", 0, "cannot read rotated report"},
  };
  const std::string notes = "private notes, not a report\n";
  for (const auto& c : kCases) {
    HostDir dir;
    dir.allowCaller();
    const fs::path outside = fs::path(dir.path()) / "outside";
    const fs::path reportDir = fs::path(dir.dataDir()) / "Tarvix/Reports";
    fs::create_directories(outside);
    fs::create_directories(reportDir);
    { std::ofstream(outside / "notes.txt", std::ios::binary) << notes; }
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * c.ageDays);
    fs::last_write_time(outside / "notes.txt", old);
    const std::string name =
        std::string(c.name) == "rotated" ? "reports." + stampNow() + ".jsonl" : c.name;
    fs::create_hard_link(outside / "notes.txt", reportDir / name);

    RunResult r = runHost(dir.executable(), {kCaller}, dir.baseEnv(), framed(appendRequest(1, 1)));
    EXPECT_EQ(r.replies, std::vector<std::string>{failReply(1, c.message)}) << c.name;
    EXPECT_EQ(readFile(outside / "notes.txt"), notes) << c.name;
    EXPECT_EQ(fs::last_write_time(outside / "notes.txt"), old) << c.name;
  }
}

TEST_F(AppendProcess, DirectoryLevelSwappedForASymlinkGivesTheFixedMessage) {
  // The report directory trades places, again and again, with a link that
  // leads outside the data folder.
  const fs::path outside = fs::path(dir_.path()) / "outside";
  const fs::path link = fs::path(dir_.dataDir()) / "Tarvix/swap";
  fs::create_directories(outside);
  fs::create_directories(reports());
  fs::create_directory_symlink("../../outside", link);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, reports().c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  std::set<int> acked;
  std::string failures;
  {
    HostProcess host(dir_.executable(), {kCaller}, dir_.baseEnv());
    appendRounds(host, 1, 12, acked, failures, {"managed report directory is invalid"});
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(failures, "");
  EXPECT_GT(swaps.load(), 100);
  EXPECT_TRUE(fs::is_empty(outside));
}

#endif  // _WIN32

}  // namespace
}  // namespace tarvix::e2e
