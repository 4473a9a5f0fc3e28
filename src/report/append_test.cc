#include "report/append.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "platform/fake/fault_injection_files.h"
#include "platform/fake/scratch_dir.h"
#include "platform/test_support.h"
#include "report/report_directory.h"
#include "report/search_reference.h"

namespace tarvix::report {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;
using platform::FileTime;
using std::chrono::hours;

constexpr const char* kReporter = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOtherReporter = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A batch as the extension sends it, spread over lines.
std::string batchText(int n, std::string_view reporter = kReporter) {
  return "{\n  \"schemaVersion\": 1,\n  \"batchId\": \"" + uuid(n) + "\",\n  \"reporterId\": \"" +
         std::string(reporter) + "\",\n  \"events\": [ { \"eventId\": \"" + uuid(1000 + n) +
         "\", \"type\": \"coverage\", \"note\": \"two  spaces \\u0041\" } ]\n}\n";
}

// The line that batch is stored as.
std::string lineOf(int n, std::string_view reporter = kReporter) {
  return "{\"schemaVersion\":1,\"batchId\":\"" + uuid(n) + "\",\"reporterId\":\"" +
         std::string(reporter) + "\",\"events\":[{\"eventId\":\"" + uuid(1000 + n) +
         "\",\"type\":\"coverage\",\"note\":\"two  spaces \\u0041\"}]}\n";
}

// A line of exactly `size` bytes that matches no batch.
std::string fillerLine(size_t size) {
  const std::string head = "{\"pad\":\"";
  return head + std::string(size - head.size() - 3, 'x') + "\"}\n";
}

FileTime realNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// An append request that owns its texts.
struct AppendRequest {
  std::string ReportDirectory;
  std::string Filename;
  int64_t RetentionDays = 0;
  std::string Batch;
  AppendSettings settings() const { return {ReportDirectory, Filename, RetentionDays, Batch}; }
};

class AppendTest : public ::testing::Test {
 protected:
  AppendTest() : real_(platform::makeFiles()), files_(*real_) {
    files_.setLocalDataFolder(data_.str());
    fs::create_directories(dir());
  }

  fs::path dir() const { return data_ / "Tarvix/Reports"; }
  // Names are UTF-8 on every platform.
  fs::path at(std::string_view name) const {
    return dir() / fs::path(std::u8string(name.begin(), name.end()));
  }

  AppendRequest request(int n, std::string_view filename = "reports.jsonl",
                        std::string_view reporter = kReporter) const {
    AppendRequest r;
    r.Filename = std::string(filename);
    r.RetentionDays = 30;
    r.Batch = batchText(n, reporter);
    return r;
  }

  // The reply message of an append; empty on success.
  std::string append(const AppendRequest& r) {
    return appendOperation(RequestContext::background(), r.settings(), files_).message();
  }
  std::string append(int n, std::string_view filename = "reports.jsonl") {
    return append(request(n, filename));
  }

  void write(std::string_view name, std::string_view content) const {
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.is_open());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::string read(std::string_view name) const {
    std::ifstream in(at(name), std::ios::binary);
    if (!in.is_open()) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void setModified(std::string_view name, FileTime when) const {
    ASSERT_TRUE(testing::setModifiedTime(at(name), when)) << name;
  }
  // Rotated names of "reports", newest first.
  std::vector<std::string> rotatedNames(std::string_view base = "reports") const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(std::string(base) + ".", 0) == 0 && name.size() > 30 &&
          name.find(".lock") == std::string::npos && name != std::string(base) + ".jsonl") {
        names.push_back(name);
      }
    }
    std::sort(names.rbegin(), names.rend());
    return names;
  }
  // Every line of "reports" and its rotated reports.
  std::multiset<std::string> storedLines() const {
    std::vector<std::string> names = rotatedNames();
    names.push_back("reports.jsonl");
    std::multiset<std::string> lines;
    for (const std::string& name : names) {
      const std::string content = read(name);
      if (content == "<missing>") continue;
      size_t start = 0;
      for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.insert(content.substr(start, end + 1 - start));
      }
      EXPECT_EQ(start, content.size()) << name << " ends in a partial line";
    }
    return lines;
  }
  static std::string rotatedName(FileTime when) {
    return "reports." + rotationStamp(when) + ".jsonl";
  }

  testing::ScratchDir data_;
  std::unique_ptr<platform::Files> real_;
  platform::FaultInjectionFiles files_;
};

TEST_F(AppendTest, SameBatchTwiceIsStoredOnceAndLockFileStaysEmpty) {
  EXPECT_EQ(append(1), "");
  EXPECT_EQ(append(1), "");
  EXPECT_EQ(append(2), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(2));
  EXPECT_TRUE(fs::is_regular_file(at("reports.jsonl.lock")));
  EXPECT_EQ(fs::file_size(at("reports.jsonl.lock")), 0u);
  if (testing::hasPermissionBits()) {
    EXPECT_EQ(fs::status(at("reports.jsonl")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(AppendTest, SameBatchIdFromAnotherReporterIsStoredAgain) {
  EXPECT_EQ(append(request(1)), "");
  EXPECT_EQ(append(request(1, "reports.jsonl", kOtherReporter)), "");
  EXPECT_EQ(append(request(1, "reports.jsonl", kOtherReporter)), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(1, kOtherReporter));
}

TEST_F(AppendTest, FirstAppendCreatesDirectoryAndFlushesEntries) {
  fs::remove_all(data_ / "Tarvix");
  EXPECT_EQ(append(1), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1));
  // Two new levels, then the new active report's entry.
  EXPECT_EQ(files_.calls(FileOp::kDirectorySync), 3);
  EXPECT_EQ(files_.calls(FileOp::kFileSync), 1);
  EXPECT_EQ(append(2), "");
  EXPECT_EQ(files_.calls(FileOp::kDirectorySync), 3);  // an existing report needs none
  EXPECT_EQ(files_.calls(FileOp::kFileSync), 2);
}

TEST_F(AppendTest, BatchInRetainedRotatedReportIsFound) {
  const std::string older = rotatedName(realNow() - hours(48));
  const std::string newer = rotatedName(realNow() - hours(24));
  write(older, lineOf(1) + lineOf(2));
  write(newer, lineOf(3));
  write("reports.jsonl", lineOf(4));
  EXPECT_EQ(append(2), "");
  EXPECT_EQ(append(3), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(4));
  EXPECT_EQ(read(older), lineOf(1) + lineOf(2));
}

TEST_F(AppendTest, BatchOnlyInExpiredRotatedReportIsStoredAgain) {
  const std::string expired = rotatedName(realNow() - hours(24 * 40));
  write(expired, lineOf(1));
  setModified(expired, realNow() - hours(24 * 31));
  EXPECT_EQ(append(1), "");
  EXPECT_FALSE(fs::exists(at(expired)));
  EXPECT_EQ(read("reports.jsonl"), lineOf(1));
}

// The rotated reports are read concurrently; the answer must be the one of
// reading them newest first and stopping at the first that holds the batch,
// cannot be opened or cannot be validated. Each report holds enough lines
// to take many reads.
TEST_F(AppendTest, ScanOfRotatedReportsDecidesAsInOrder) {
  enum State { kPlain, kHolds, kBlankLine, kPartialLine, kUnopenable };
  const struct {
    std::array<State, 8> reports;  // Newest first.
    const char* message;
  } kCases[] = {
      {{kPlain, kPlain, kBlankLine, kPlain, kPlain, kHolds, kPlain, kPlain},
       "cannot validate rotated report"},
      {{kPlain, kPlain, kHolds, kPlain, kPlain, kBlankLine, kPlain, kPartialLine}, ""},
      {{kPlain, kPlain, kPlain, kPlain, kPlain, kPlain, kPlain, kHolds}, ""},
      {{kPlain, kPlain, kPlain, kPlain, kPlain, kPlain, kPlain, kPartialLine},
       "cannot validate rotated report"},
      {{kPlain, kHolds, kPlain, kUnopenable, kPlain, kPlain, kPlain, kPlain}, ""},
      {{kPlain, kPlain, kPlain, kUnopenable, kPlain, kBlankLine, kPlain, kPlain},
       "cannot read rotated report"},
      {{kPlain, kPlain, kBlankLine, kUnopenable, kHolds, kPlain, kPlain, kPlain},
       "cannot validate rotated report"},
      {{kHolds, kBlankLine, kPartialLine, kBlankLine, kUnopenable, kBlankLine, kPartialLine,
        kBlankLine},
       ""},
      {{kPartialLine, kHolds, kHolds, kHolds, kHolds, kHolds, kHolds, kHolds},
       "cannot validate rotated report"},
      {{kPlain, kPlain, kPlain, kPlain, kPlain, kPlain, kPlain, kPlain}, "stored"},
  };
  std::string filler;
  for (int i = 0; i < 3000; ++i) filler += fillerLine(100);
  int batch = 100;
  for (const auto& c : kCases) {
    files_.heal();
    for (const std::string& name : rotatedNames()) fs::remove(at(name));
    fs::remove(at("reports.jsonl"));
    ++batch;
    std::string layout;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const std::string name = rotatedName(realNow() - hours(static_cast<int>(i) + 1));
      std::string content = filler;
      switch (c.reports[i]) {
        case kHolds:
          content += lineOf(batch) + filler;
          break;
        case kBlankLine:
          content += "\n" + filler;
          break;
        case kPartialLine:
          content += "{\"batchId\":";
          break;
        case kUnopenable:
          files_.failPath(FileOp::kOpenFile, name);
          break;
        case kPlain:
          break;
      }
      write(name, content);
      layout += std::to_string(c.reports[i]);
    }
    const std::string expected = std::string(c.message) == "stored" ? "" : c.message;
    EXPECT_EQ(append(batch), expected) << layout;
    EXPECT_EQ(read("reports.jsonl"),
              std::string(c.message) == "stored" ? lineOf(batch) : "<missing>")
        << layout;
  }
}

TEST_F(AppendTest, PartialLastLineIsTrimmed) {
  write("reports.jsonl", lineOf(1) + lineOf(2).substr(0, 40));
  // The partial line holds batch 2's id but is never compared.
  EXPECT_EQ(append(2), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(2));
}

TEST_F(AppendTest, PartialLastLineOfRotatedReportIsRefused) {
  const std::string name = rotatedName(realNow() - hours(1));
  const std::string content = lineOf(1) + "{\"batchId\":";
  write(name, content);
  EXPECT_EQ(append(2), "cannot validate rotated report");
  EXPECT_EQ(read(name), content);
  EXPECT_EQ(read("reports.jsonl"), "<missing>");
  // Once it has expired the next append deletes it and proceeds.
  setModified(name, realNow() - hours(24 * 31));
  EXPECT_EQ(append(2), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(2));
}

TEST_F(AppendTest, UndecodableLinesBlockTheActiveReport) {
  const struct {
    const char* line;
    const char* message;
  } kCases[] = {
      {"\n", "cannot validate active report"},
      {"   \n", "cannot validate active report"},
      {"[]\n", "cannot validate active report"},
      {"42\n", "cannot validate active report"},
      {"\"text\"\n", "cannot validate active report"},
      {"{\"batchId\":7}\n", "cannot validate active report"},
      {"{} {}\n", "cannot validate active report"},
      {"{\"batchId\":\n", "cannot validate active report"},
      // Accepted lines that match nothing.
      {"null\n", ""},
      {"{}\n", ""},
      {"{\"other\":[1,2,{\"x\":null}]}\n", ""},
      {"{\"batchId\":null,\"reporterId\":null}\r\n", ""},
  };
  for (const auto& c : kCases) {
    const std::string before = lineOf(1) + c.line;
    write("reports.jsonl", before);
    EXPECT_EQ(append(2), c.message) << c.line;
    EXPECT_EQ(read("reports.jsonl"), before + (*c.message ? "" : lineOf(2))) << c.line;
  }
}

TEST_F(AppendTest, LineIdentityIgnoresLetterCaseOfMemberNames) {
  const std::string stored =
      "{\"BATCHID\":\"" + uuid(1) + "\",\"ReporterId\":\"" + kReporter + "\",\"extra\":{}}\n";
  write("reports.jsonl", stored);
  EXPECT_EQ(append(1), "");
  EXPECT_EQ(read("reports.jsonl"), stored);
}

TEST_F(AppendTest, LongestLineIsReadAndOneByteMoreIsRefused) {
  write("reports.jsonl", fillerLine(kMaxLineBytes) + lineOf(1));
  EXPECT_EQ(append(1), "");
  write("reports.jsonl", fillerLine(kMaxLineBytes + 1) + lineOf(1));
  EXPECT_EQ(append(1), "cannot validate active report");
}

TEST_F(AppendTest, ExactlyFullReportIsNotRotatedOneByteMoreIs) {
  const size_t line = lineOf(1).size();
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    fs::remove_all(dir());
    fs::create_directories(dir());
    std::string content;
    const size_t target = kMaxActiveBytes - line + extra;
    while (content.size() + 200000 < target) content += fillerLine(100000);
    content += fillerLine(target - content.size());
    ASSERT_EQ(content.size(), target);
    write("reports.jsonl", content);
    EXPECT_EQ(append(1), "");
    if (extra == 0) {
      EXPECT_EQ(fs::file_size(at("reports.jsonl")), kMaxActiveBytes);
      EXPECT_TRUE(rotatedNames().empty());
    } else {
      EXPECT_EQ(read("reports.jsonl"), lineOf(1));
      ASSERT_EQ(rotatedNames().size(), 1u);
      EXPECT_EQ(read(rotatedNames()[0]), content);
    }
  }
}

TEST_F(AppendTest, ReportLastWrittenYesterdayIsRotated) {
  // File times on Windows have a resolution of 100 nanoseconds.
  const FileTime now = std::chrono::floor<std::chrono::microseconds>(realNow());
  write("reports.jsonl", lineOf(1));
  setModified("reports.jsonl", now - hours(24));
  files_.setNow(now);
  EXPECT_EQ(append(2), "");
  EXPECT_EQ(rotatedNames(), std::vector<std::string>{rotatedName(now)});
  EXPECT_EQ(read(rotatedName(now)), lineOf(1));
  EXPECT_EQ(read("reports.jsonl"), lineOf(2));
  // Both entries, the rotated report's and the new active report's, are
  // flushed with the directory before success, as the line with its file.
  EXPECT_EQ(files_.calls(FileOp::kDirectorySync), 1);
  EXPECT_EQ(files_.calls(FileOp::kFileSync), 1);
  // The renamed file keeps its time, so it ages from its last write.
  // Read through the platform: the standard library's clock may be coarser.
  auto reports = real_->openDirectory(dir().string());
  ASSERT_TRUE(reports.ok());
  const auto kept = reports.value()->statNoFollow(rotatedName(now));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->modified, now - hours(24));
}

// Sets TZ for the life of the object, and back again after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
  }
  ~ScopedTimeZone() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone ? zone : "");
    _tzset();
#else
    if (zone) {
      ::setenv("TZ", zone, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }
  std::optional<std::string> old_;
};

// The day that decides rotation is the UTC day, whatever the local zone
// says: the report's last write and the append fall on one local day in one
// case and on two in the other.
TEST_F(AppendTest, RotationDayIsTheUtcDayInAnyLocalZone) {
  using namespace std::chrono;
  const FileTime dec17{sys_days(year(2026) / 12 / 17)};
  const struct {
    const char* zone;
    FileTime written;
    FileTime now;
    bool rotates;
  } kCases[] = {
      // 23:30 and 00:30 UTC, the 16th and the 17th: 08:30 and 09:30 on the
      // 17th nine hours east.
      {"JST-9", dec17 - minutes(30), dec17 + minutes(30), true},
      // 00:30 and 23:30 UTC on the 17th: 19:30 on the 16th and 18:30 on
      // the 17th five hours west.
      {"EST5", dec17 + minutes(30), dec17 + hours(23) + minutes(30), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone);
    const ScopedTimeZone zone(c.zone);
    fs::remove_all(dir());
    fs::create_directories(dir());
    write("reports.jsonl", lineOf(1));
    setModified("reports.jsonl", c.written);
    files_.setNow(c.now);
    EXPECT_EQ(append(2), "");
    if (c.rotates) {
      EXPECT_EQ(rotatedNames(), std::vector<std::string>{rotatedName(c.now)});
      EXPECT_EQ(read("reports.jsonl"), lineOf(2));
    } else {
      EXPECT_TRUE(rotatedNames().empty());
      EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(2));
    }
  }
}

// A report expires only when its last write lies strictly before now less
// the retention: exactly that old it is kept, a microsecond older it goes.
// A rotated report is deleted; an active one is emptied.
TEST_F(AppendTest, RetentionBoundaryWithAFixedClock) {
  const FileTime now = std::chrono::floor<std::chrono::microseconds>(realNow());
  const auto retention = hours(24 * 30);
  const auto tick = std::chrono::microseconds(1);
  const struct {
    std::chrono::nanoseconds age;
    bool kept;
  } kCases[] = {
      {retention - tick, true},
      {retention, true},
      {retention + tick, false},
  };
  files_.setNow(now);
  int batch = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.age.count());
    fs::remove_all(dir());
    fs::create_directories(dir());
    const std::string rotated = rotatedName(now - hours(24 * 31));
    write(rotated, lineOf(1));
    setModified(rotated, now - c.age);
    write("reports.jsonl", lineOf(2));
    setModified("reports.jsonl", now - c.age);
    // Batch 1, held by the rotated report, is found only while it is kept;
    // batch 2 likewise in the active report.
    EXPECT_EQ(append(1), "");
    EXPECT_EQ(fs::exists(at(rotated)), c.kept);
    EXPECT_EQ(append(2), "");
    ++batch;
    EXPECT_EQ(append(batch), "");
    if (c.kept) {
      // Kept as it was: the active report, a month old, is rotated first.
      EXPECT_EQ(read(rotated), lineOf(1));
      EXPECT_EQ(read("reports.jsonl"), lineOf(batch));
    } else {
      EXPECT_EQ(rotatedNames(), std::vector<std::string>{});
      EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(2) + lineOf(batch));
    }
  }
}

TEST_F(AppendTest, EmptyReportFromYesterdayIsWrittenInPlace) {
  write("reports.jsonl", "");
  setModified("reports.jsonl", realNow() - hours(24));
  EXPECT_EQ(append(1), "");
  EXPECT_TRUE(rotatedNames().empty());
  EXPECT_EQ(read("reports.jsonl"), lineOf(1));
}

TEST_F(AppendTest, ExpiredActiveReportIsEmptiedNotRotated) {
  write("reports.jsonl", lineOf(1) + lineOf(2));
  setModified("reports.jsonl", realNow() - hours(24 * 30) - std::chrono::minutes(1));
  EXPECT_EQ(append(1), "");  // expired content no longer counts as stored
  EXPECT_TRUE(rotatedNames().empty());
  EXPECT_EQ(read("reports.jsonl"), lineOf(1));
}

TEST_F(AppendTest, NinthRotatedReportAndExpiredOnesArePruned) {
  const FileTime now = realNow();
  std::vector<std::string> names;
  for (int i = 0; i < 9; ++i) {
    names.push_back(rotatedName(now - hours(i + 1)));  // newest first
    write(names.back(), lineOf(100 + i));
  }
  write("reports.jsonl", lineOf(1));
  EXPECT_EQ(append(2), "");
  // Position 8 of the newest-first list goes; the first eight stay.
  EXPECT_EQ(rotatedNames(), std::vector<std::string>(names.begin(), names.begin() + 8));

  // Rotating now makes the oldest retained one the ninth.
  setModified("reports.jsonl", now - hours(24));
  EXPECT_EQ(append(3), "");
  std::vector<std::string> expected{rotatedNames().front()};
  expected.insert(expected.end(), names.begin(), names.begin() + 7);
  EXPECT_EQ(rotatedNames(), expected);
  EXPECT_EQ(read(expected.front()), lineOf(1) + lineOf(2));

  // One past its retention goes at the next append, rotation or not.
  setModified(names[3], now - hours(24 * 30) - std::chrono::seconds(1));
  EXPECT_EQ(append(4), "");
  expected.erase(std::find(expected.begin(), expected.end(), names[3]));
  EXPECT_EQ(rotatedNames(), expected);
  EXPECT_EQ(read("reports.jsonl"), lineOf(3) + lineOf(4));
}

TEST_F(AppendTest, MixedCaseNameRotatesIntoLowerCaseExtension) {
  write("Daily.JSONL", lineOf(1));
  setModified("Daily.JSONL", realNow() - hours(24));
  EXPECT_EQ(append(2, "Daily.JSONL"), "");
  const std::vector<std::string> names = rotatedNames("Daily");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(names[0].size() - 6), ".jsonl");
  EXPECT_EQ(names[0].substr(0, 6), "Daily.");
  // The rotated report is still found under the mixed-case name.
  EXPECT_EQ(append(1, "Daily.JSONL"), "");
  EXPECT_EQ(read("Daily.JSONL"), lineOf(2));
  // Where letter case tells files apart, a differently cased request names
  // another report, with rotated reports of its own: the batch is not
  // stored there yet. Where it does not, it is the same report, and the
  // batch is found in its rotated report.
  EXPECT_EQ(append(1, "daily.jsonl"), "");
  EXPECT_EQ(read("daily.jsonl"), testing::namesAreCaseSensitive() ? lineOf(1) : lineOf(2));
}

// Two reports whose names the file system tells apart, though Unicode case
// folding would not: one append to the second must neither take the first's
// rotated reports for its own (and prune them) nor find a batch in them.
TEST_F(AppendTest, TwinNamesTheFileSystemTellsApartAreTwoReports) {
  std::vector<std::pair<std::string, std::string>> twins{{"keys",
                                                          "\xE2\x84\xAA"
                                                          "eys"}};  // the Kelvin sign for k
  if (testing::namesAreCaseSensitive()) twins.emplace_back("UPPER", "upper");
  const FileTime now = std::chrono::floor<std::chrono::microseconds>(realNow());
  files_.setNow(now);
  for (const auto& [first, second] : twins) {
    SCOPED_TRACE(first + " " + second);
    fs::remove_all(dir());
    fs::create_directories(dir());
    // The first report: eight rotated reports, the newest holding batch 1.
    std::vector<std::string> firstRotated;
    for (int i = 0; i < 8; ++i) {
      firstRotated.push_back(first + "." + rotationStamp(now - hours(i + 1)) + ".jsonl");
      write(firstRotated.back(), lineOf(i == 0 ? 1 : 100 + i));
    }
    write(first + ".jsonl", lineOf(50));
    // The file system must tell the names apart for the test to mean anything.
    ASSERT_EQ(read(second + ".jsonl"), "<missing>");
    // The second report, last written yesterday: this append rotates it.
    write(second + ".jsonl", lineOf(60));
    setModified(second + ".jsonl", now - hours(24));

    EXPECT_EQ(append(1, second + ".jsonl"), "");
    EXPECT_EQ(read(second + ".jsonl"), lineOf(1));  // not taken as stored already
    const std::string secondRotated = second + "." + rotationStamp(now) + ".jsonl";
    EXPECT_EQ(read(secondRotated), lineOf(60));
    for (const std::string& name : firstRotated) {
      EXPECT_TRUE(fs::exists(at(name))) << name;  // none pruned as a ninth
    }
    // And the first report does not count the second's rotated report.
    setModified(first + ".jsonl", now - hours(24));
    EXPECT_EQ(append(2, first + ".jsonl"), "");
    EXPECT_TRUE(fs::exists(at(secondRotated)));
    EXPECT_FALSE(fs::exists(at(firstRotated.back())));  // the first's own ninth
    EXPECT_EQ(read(first + ".jsonl"), lineOf(2));
  }
}

TEST_F(AppendTest, DirectoryInPlaceOfAReportFile) {
  fs::create_directory(at("reports.jsonl.lock"));
  EXPECT_EQ(append(1), "cannot open report lock");
  fs::remove(at("reports.jsonl.lock"));
  fs::create_directory(at("reports.jsonl"));
  EXPECT_EQ(append(1), "cannot open active report");
}

TEST_F(AppendTest, LinkInPlaceOfAReportFile) {
  std::string reason;
  if (!testing::linksAreVisible(&reason)) GTEST_SKIP() << reason;
  fs::create_symlink(data_ / "elsewhere.jsonl", at("reports.jsonl"));
  EXPECT_EQ(append(1), "cannot open active report");
  EXPECT_FALSE(fs::exists(data_ / "elsewhere.jsonl"));
}

TEST_F(AppendTest, DataFolderEntryNamedTarvixThatIsALink) {
  std::string reason;
  if (!testing::linksAreVisible(&reason)) GTEST_SKIP() << reason;
  fs::remove_all(data_ / "Tarvix");
  testing::ScratchDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), data_ / "Tarvix");
  EXPECT_EQ(append(1), "managed report directory is invalid");
}

TEST_F(AppendTest, DataFolderEntryNamedTarvixThatIsNoDirectory) {
  fs::remove_all(data_ / "Tarvix");
  std::ofstream(data_ / "Tarvix", std::ios::binary).close();
  EXPECT_EQ(append(1), "managed report directory is invalid");
  files_.setLocalDataFolder("");
  EXPECT_EQ(append(1), "local application data directory unavailable");
}

TEST_F(AppendTest, FailuresBeforeTheDirectoryLeaveTheDiskUntouched) {
  fs::remove_all(data_ / "Tarvix");
  const auto with = [this](std::string_view dirText, std::string_view filename, int64_t retention,
                           std::string batch) {
    AppendRequest r = request(1, filename);
    r.ReportDirectory = std::string(dirText);
    r.RetentionDays = retention;
    r.Batch = std::move(batch);
    return append(r);
  };
  const struct {
    const char* directory;
    const char* filename;
    int64_t retention;
    bool goodBatch;
    const char* message;
  } kCases[] = {
      {"../x", "reports.jsonl", 30, false, "Invalid relative report directory"},
      {"", "bad name.jsonl", 30, false, "invalid managed report settings"},
      {"", "reports.jsonl", 0, true, "invalid managed report settings"},
      {"", "reports.jsonl", -1, true, "invalid managed report settings"},
      {"", "reports.jsonl", 366, true, "invalid managed report settings"},
      {"", "reports.jsonl", 30, false, "invalid report batch"},
      {"", "reports.jsonl", 1, false, "invalid report batch"},
      {"", "reports.jsonl", 365, false, "invalid report batch"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(with(c.directory, c.filename, c.retention, c.goodBatch ? batchText(1) : "{}"),
              c.message)
        << c.directory << " " << c.filename << " " << c.retention;
  }
  EXPECT_FALSE(fs::exists(data_ / "Tarvix"));
  EXPECT_EQ(with("Tarvix\\Other", "reports.jsonl", 365, batchText(1)), "");
  EXPECT_TRUE(fs::is_regular_file(data_ / "Tarvix/Other/reports.jsonl"));
}

TEST_F(AppendTest, FailedRenameLeavesTheActiveReportAlone) {
  write("reports.jsonl", lineOf(1));
  setModified("reports.jsonl", realNow() - hours(24));
  files_.fail(FileOp::kRename);
  EXPECT_EQ(append(2), "cannot rotate report");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1));
  EXPECT_TRUE(rotatedNames().empty());
  files_.heal();
  EXPECT_EQ(append(2), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(2));
}

// A reader holding the report without sharing its deletion (a log shipper
// on Windows) refuses the rotation's rename and the prune's deletion while it
// holds the file: the step is tried again until the append's deadline, and
// fails with its own message only then. Any other failure is not retried.
TEST_F(AppendTest, RenameOrDeletionRefusedByAReaderIsRetriedUntilTheDeadline) {
  const FileTime now = realNow();
  const auto appendWithin = [&](int n, std::chrono::milliseconds timeout) {
    return appendBatch(RequestContext::background().withTimeout(timeout), files_, "Tarvix/Reports",
                       request(n).settings())
        .message();
  };
  // Released part-way: refused three times, then let go.
  write("reports.jsonl", lineOf(1));
  setModified("reports.jsonl", now - hours(24));
  files_.setFailureCode(FileOp::kRename, platform::kSharingViolation);
  for (int nth = 1; nth <= 3; ++nth) files_.failNth({FileOp::kRename, {}, {}}, nth);
  const int before = files_.calls(FileOp::kRename);
  EXPECT_EQ(appendWithin(2, std::chrono::seconds(30)), "");
  EXPECT_EQ(files_.calls(FileOp::kRename) - before, 4);
  EXPECT_EQ(rotatedNames().size(), 1u);
  EXPECT_EQ(storedLines(), (std::multiset<std::string>{lineOf(1), lineOf(2)}));
  files_.heal();

  // Never let go: the step's message once the deadline has passed, and
  // nothing moved or written.
  setModified("reports.jsonl", now - hours(24));
  files_.setFailureCode(FileOp::kRename, platform::kSharingViolation);
  files_.fail(FileOp::kRename);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(appendWithin(3, std::chrono::milliseconds(300)), "cannot rotate report");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_GT(files_.calls(FileOp::kRename) - before, 5);
  EXPECT_EQ(read("reports.jsonl"), lineOf(2));
  EXPECT_EQ(rotatedNames().size(), 1u);
  files_.heal();

  // Another failure of the rename is not retried.
  files_.fail(FileOp::kRename);
  const int once = files_.calls(FileOp::kRename);
  EXPECT_EQ(appendWithin(3, std::chrono::seconds(30)), "cannot rotate report");
  EXPECT_EQ(files_.calls(FileOp::kRename) - once, 1);
  files_.heal();

  // An expired rotated report whose deletion a reader refuses for a while.
  const std::string expired = rotatedNames().front();
  setModified(expired, now - hours(24 * 40));
  files_.setFailureCode(FileOp::kRemove, platform::kSharingViolation);
  for (int nth = 1; nth <= 2; ++nth) files_.failNth({FileOp::kRemove, expired, {}}, nth);
  EXPECT_EQ(appendWithin(3, std::chrono::seconds(30)), "");
  files_.heal();
  // Gone; the report from yesterday rotated in its place.
  ASSERT_EQ(rotatedNames().size(), 1u);
  EXPECT_NE(rotatedNames().front(), expired);
  EXPECT_EQ(storedLines(), (std::multiset<std::string>{lineOf(2), lineOf(3)}));
}

TEST_F(AppendTest, CrashInTheMiddleOfAWriteIsRepairedByTheNextAppend) {
  EXPECT_EQ(append(1), "");
  files_.cutWritesAfter(25);
  EXPECT_EQ(append(2), "cannot write report");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(2).substr(0, 25));
  files_.heal();
  EXPECT_EQ(append(3), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(3));
}

TEST_F(AppendTest, FailedFlushThenResendIsNotStoredTwice) {
  files_.fail(FileOp::kFileSync);
  EXPECT_EQ(append(1), "cannot flush report");
  files_.heal();
  files_.fail(FileOp::kDirectorySync);
  EXPECT_EQ(append(2), "");  // the report exists: no directory flush needed
  files_.heal();
  EXPECT_EQ(append(1), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1) + lineOf(2));

  // A new active report is not reported stored while its entry may be lost.
  files_.fail(FileOp::kDirectorySync);
  EXPECT_EQ(append(3, "other.jsonl"), "cannot flush report");
}

// Each step's failure gives its message; once the fault is gone the next
// append stores the batch exactly once and loses no retained line.
TEST_F(AppendTest, FailedStepsGiveTheirMessages) {
  const FileTime now = realNow();
  const std::string retained = rotatedName(now - hours(1));
  const std::string expired = rotatedName(now - hours(24 * 40));
  const std::string newRotated = rotatedName(now);
  // Every report starts with a retained rotated report holding batch 5; the
  // active report, when there is one, holds batch 4.
  enum class Active { kNone, kToday, kYesterday, kExpired, kPartialLine };
  const auto kRW = std::optional(platform::OpenMode::kReadWriteCreate);
  const struct {
    Active active;
    platform::CallKind fault;
    int nth;
    const char* message;
  } kCases[] = {
      {Active::kNone, {FileOp::kOpenFile, "reports.jsonl.lock", {}}, 1, "cannot open report lock"},
      {Active::kNone, {FileOp::kList, {}, {}}, 1, "cannot list rotated reports"},
      {Active::kNone, {FileOp::kStatNoFollow, retained, {}}, 1, "cannot prune rotated reports"},
      {Active::kNone, {FileOp::kRemove, expired, {}}, 1, "cannot prune rotated reports"},
      {Active::kNone, {FileOp::kOpenFile, retained, {}}, 1, "cannot read rotated report"},
      {Active::kNone, {FileOp::kRead, retained, {}}, 1, "cannot validate rotated report"},
      {Active::kNone, {FileOp::kOpenFile, "reports.jsonl", {}}, 1, "cannot open active report"},
      // The first status of the active report is taken when its lock is,
      // to queue for it and to see that the name still holds it.
      {Active::kToday,
       {FileOp::kFileStatus, "reports.jsonl", {}},
       2,
       "cannot read report metadata"},
      {Active::kExpired,
       {FileOp::kTruncate, "reports.jsonl", {}},
       1,
       "cannot prune expired active report"},
      {Active::kToday, {FileOp::kRead, "reports.jsonl", {}}, 1, "cannot validate active report"},
      {Active::kPartialLine,
       {FileOp::kTruncate, "reports.jsonl", {}},
       1,
       "cannot validate active report"},
      {Active::kYesterday, {FileOp::kRename, "reports.jsonl", {}}, 1, "cannot rotate report"},
      // The prune after the rotation, of the new rotated report.
      {Active::kYesterday,
       {FileOp::kStatNoFollow, newRotated, {}},
       1,
       "cannot prune rotated reports"},
      // The second read-write open of the active report re-creates it.
      {Active::kYesterday,
       {FileOp::kOpenFile, "reports.jsonl", kRW},
       2,
       "cannot create rotated report"},
      {Active::kToday, {FileOp::kWrite, "reports.jsonl", {}}, 1, "cannot write report"},
      {Active::kYesterday, {FileOp::kWrite, "reports.jsonl", {}}, 1, "cannot write report"},
      {Active::kToday, {FileOp::kFileSync, "reports.jsonl", {}}, 1, "cannot flush report"},
      {Active::kNone, {FileOp::kDirectorySync, {}, {}}, 1, "cannot flush report"},
  };
  files_.setNow(now);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    files_.heal();
    fs::remove_all(dir());
    fs::create_directories(dir());
    write(retained, lineOf(5));
    write(expired, lineOf(6));
    setModified(expired, now - hours(24 * 31));
    std::multiset<std::string> kept{lineOf(5)};
    if (c.active != Active::kNone) write("reports.jsonl", lineOf(4));
    if (c.active == Active::kToday || c.active == Active::kYesterday) kept.insert(lineOf(4));
    if (c.active == Active::kYesterday) setModified("reports.jsonl", now - hours(24));
    if (c.active == Active::kExpired) setModified("reports.jsonl", now - hours(24 * 31));
    if (c.active == Active::kPartialLine) {
      write("reports.jsonl", lineOf(4) + lineOf(7).substr(0, 30));
      kept.insert(lineOf(4));
    }

    files_.failNth(c.fault, c.nth);
    EXPECT_EQ(append(1), c.message);
    files_.heal();
    EXPECT_EQ(append(1), "");
    EXPECT_EQ(append(1), "");
    kept.insert(lineOf(1));
    EXPECT_EQ(storedLines(), kept);
  }
}

// A process that dies while it rotates leaves the old lines in the rotated
// report and the active report missing, empty or with a partial line. The
// next append finds the batches of the rotated report, makes a consistent
// active report and stores a new batch once, rotating nothing again.
TEST_F(AppendTest, CrashWhileRotatingLeavesAConsistentReport) {
  const FileTime now = realNow();
  const std::string newRotated = rotatedName(now);
  const auto kRW = std::optional(platform::OpenMode::kReadWriteCreate);
  const struct {
    const char* name;
    std::function<void(platform::FaultInjectionFiles&)> crash;
    const char* message;
    std::string activeAfterCrash;
  } kCases[] = {
      {"after the rename",
       [](auto& f) {
         f.crashAfterNth({FileOp::kRename, "reports.jsonl", {}}, 1);
       },
       "cannot prune rotated reports", "<missing>"},
      {"after the active report was re-created",
       [&](auto& f) {
         f.crashAfterNth({FileOp::kOpenFile, "reports.jsonl", kRW}, 2);
       },
       "cannot create rotated report", ""},
      {"in the middle of the first line", [](auto& f) { f.cutWritesAfter(25); },
       "cannot write report", lineOf(3).substr(0, 25)},
  };
  files_.setNow(now);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    files_.heal();
    fs::remove_all(dir());
    fs::create_directories(dir());
    write("reports.jsonl", lineOf(1) + lineOf(2));
    setModified("reports.jsonl", now - hours(24));

    c.crash(files_);
    EXPECT_EQ(append(3), c.message);
    EXPECT_EQ(rotatedNames(), std::vector<std::string>{newRotated});
    EXPECT_EQ(read(newRotated), lineOf(1) + lineOf(2));
    EXPECT_EQ(read("reports.jsonl"), c.activeAfterCrash);

    files_.heal();
    EXPECT_EQ(append(2), "");  // found in the rotated report
    EXPECT_EQ(append(3), "");
    EXPECT_EQ(append(3), "");
    EXPECT_EQ(append(1), "");
    EXPECT_EQ(rotatedNames(), std::vector<std::string>{newRotated});
    EXPECT_EQ(read(newRotated), lineOf(1) + lineOf(2));
    EXPECT_EQ(read("reports.jsonl"), lineOf(3));
  }
}

TEST_F(AppendTest, LockHeldPastTheDeadlineTimesOut) {
  AppendRequest r = request(1);
  auto reports = real_->openDirectory(dir().string());
  ASSERT_TRUE(reports.ok());
  auto holder =
      reports.value()->openFile("reports.jsonl.lock", platform::OpenMode::kReadWriteCreate);
  ASSERT_TRUE(holder.ok());
  auto held = holder.value()->tryLock(kReportLockByte);
  ASSERT_TRUE(held.ok());
  const Status result =
      appendBatch(RequestContext::background().withTimeout(std::chrono::milliseconds(100)), files_,
                  "Tarvix/Reports", r.settings());
  EXPECT_EQ(result.message(), "report lock timed out");
  EXPECT_EQ(read("reports.jsonl"), "<missing>");
}

// The lock file is moved aside just as an append takes its lock, and a new
// one, held by someone else, takes its name: the lock taken guards a file
// that other writers no longer open, so the append must go after the new
// lock, and it times out while that is held.
TEST_F(AppendTest, LockOnALockFileThatLostItsNameIsNotEnough) {
  auto reports = real_->openDirectory(dir().string());
  ASSERT_TRUE(reports.ok());
  std::unique_ptr<platform::File> holder;
  std::unique_ptr<platform::FileLock> held;
  bool moved = false;
  files_.onLockGranted([&] {
    if (std::exchange(moved, true)) return;
    fs::rename(at("reports.jsonl.lock"), at("aside.lock"));
    auto file =
        reports.value()->openFile("reports.jsonl.lock", platform::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(file.ok());
    holder = std::move(file).value();
    auto lock = holder->tryLock(kReportLockByte);
    ASSERT_TRUE(lock.ok());
    held = std::move(lock).value();
  });
  const Status result =
      appendBatch(RequestContext::background().withTimeout(std::chrono::milliseconds(200)), files_,
                  "Tarvix/Reports", request(1).settings());
  EXPECT_TRUE(moved);
  EXPECT_EQ(result.message(), "report lock timed out");
  EXPECT_EQ(read("reports.jsonl"), "<missing>");
  // Once the new lock file is free, the append goes through.
  held.reset();
  EXPECT_EQ(append(1), "");
  EXPECT_EQ(read("reports.jsonl"), lineOf(1));
}

// Two writers the report lock did not keep apart (the lock file moved
// aside while the first held it): just as the first is about to rename the
// report it searched, the second appends. The second must not search,
// write or rotate that report meanwhile, and the first's rename must move
// the report it searched, not one the second made: one rotation in all,
// holding the old line, and both new lines in the new active report, none
// written over the other.
TEST_F(AppendTest, RotationMovesOnlyTheReportItSearched) {
  write("reports.jsonl", lineOf(1));
  setModified("reports.jsonl", realNow() - hours(24));
  struct {
    Mutex mu;
    CondVar changed;
    bool secondDone GUARDED_BY(mu) = false;
    bool secondRefused GUARDED_BY(mu) = false;
  } progress;
  std::string secondResult;
  std::thread second;
  std::thread::id firstThread = std::this_thread::get_id();
  files_.onLockAttempt([&](std::string_view path, bool granted) {
    if (path != "reports.jsonl" || granted || std::this_thread::get_id() == firstThread) return;
    MutexLock lock(progress.mu);
    progress.secondRefused = true;
    progress.changed.notifyAll();
  });
  bool started = false;
  files_.beforeCall(FileOp::kRename, [&](std::string_view) {
    if (std::exchange(started, true)) return;
    fs::rename(at("reports.jsonl.lock"), at("aside.lock"));
    second = std::thread([&] {
      std::string result = append(2);
      MutexLock lock(progress.mu);
      secondResult = result;
      progress.secondDone = true;
      progress.changed.notifyAll();
    });
    // The second either went all the way through or waits for the report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    MutexLock lock(progress.mu);
    while (!progress.secondDone && !progress.secondRefused &&
           progress.changed.waitUntil(progress.mu, deadline)) {
    }
    ASSERT_TRUE(progress.secondDone || progress.secondRefused);
  });
  // Once the first has renamed the report, the second makes the new active
  // report and writes to it before the first opens it: the first must add
  // its line after the second's.
  files_.beforeCall(FileOp::kOpenFile, [&](std::string_view path) {
    if (path != "reports.jsonl" || !started || std::this_thread::get_id() != firstThread) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    MutexLock lock(progress.mu);
    while (!progress.secondDone && progress.changed.waitUntil(progress.mu, deadline)) {
    }
    ASSERT_TRUE(progress.secondDone);
  });
  EXPECT_EQ(append(3), "");
  ASSERT_TRUE(started);
  second.join();
  EXPECT_EQ(secondResult, "");
  const std::vector<std::string> rotated = rotatedNames();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(read(rotated[0]), lineOf(1));
  EXPECT_EQ(read("reports.jsonl"), lineOf(2) + lineOf(3));
}

// A rotated report deleted between the listing and its use (by a writer the
// report lock did not keep out) is gone: it neither fails the append nor
// takes a place among the eight retained, and a batch only it held is
// stored again.
TEST_F(AppendTest, RotatedReportDeletedSinceTheListingCountsAsGone) {
  const FileTime now = realNow();
  std::vector<std::string> names;  // Newest first.
  for (int i = 0; i < 9; ++i) names.push_back(rotatedName(now - hours(i + 1)));
  const struct {
    const char* step;
    FileOp op;
    size_t vanishing;
  } kCases[] = {
      {"prune", FileOp::kStatNoFollow, 2},
      {"scan", FileOp::kOpenFile, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.step);
    files_.beforeCall(FileOp::kStatNoFollow, nullptr);
    files_.beforeCall(FileOp::kOpenFile, nullptr);
    fs::remove_all(dir());
    fs::create_directories(dir());
    for (size_t i = 0; i < names.size(); ++i) write(names[i], lineOf(100 + static_cast<int>(i)));
    write(names[0], lineOf(1));  // The newest holds batch 1.
    bool gone = false;
    files_.beforeCall(c.op, [&](std::string_view path) {
      if (path == names[c.vanishing] && !std::exchange(gone, true)) fs::remove(at(path));
    });
    EXPECT_EQ(append(1), "");
    EXPECT_TRUE(gone);
    std::vector<std::string> expected = names;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.vanishing));
    if (c.op == FileOp::kStatNoFollow) {
      // Eight left: the oldest is no ninth. Batch 1 was found.
      EXPECT_EQ(rotatedNames(), expected);
      EXPECT_EQ(read("reports.jsonl"), "<missing>");
    } else {
      // The ninth went in the prune; batch 1 went with the vanished one.
      expected.pop_back();
      EXPECT_EQ(rotatedNames(), expected);
      EXPECT_EQ(read("reports.jsonl"), lineOf(1));
    }
  }
}

TEST_F(AppendTest, ConcurrentAppendsAreWholeOnceAndInLockOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  static thread_local int current = 0;
  struct {
    Mutex mu;
    std::vector<int> order GUARDED_BY(mu);
  } grants;
  files_.onLockGranted([&] {
    MutexLock lock(grants.mu);
    grants.order.push_back(current);
  });
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        current = 1 + t * kEach + i;
        // Every batch goes twice: the copy must find the first.
        for (int copy = 0; copy < 2; ++copy) {
          const Status result =
              appendOperation(RequestContext::background(), request(current).settings(), files_);
          if (!result.ok()) failures[t] += result.message() + ";";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  std::string expected;
  std::vector<int> seen;
  MutexLock lock(grants.mu);
  for (int n : grants.order) {
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    seen.push_back(n);
    expected += lineOf(n);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(read("reports.jsonl"), expected);
}

// The chunked scan against reading the lines one after the other from the
// start: reports made of stored lines, the batch's line, undecodable lines,
// over-long lines and a partial last line, in many mixes, scanned in chunks
// of many sizes (a line across chunks, a chunk inside one line, a line feed
// on a chunk's first or last byte), alone with and without trimming and as
// a list of rotated reports. Answer, error text, valid bytes and what is
// left on disk must be the same.
TEST(BatchSearchTest, ChunkedScanAgreesWithReadingLineByLine) {
  testing::ScratchDir scratch;
  std::unique_ptr<platform::Files> files = platform::makeFiles();
  StatusOr<std::unique_ptr<platform::Directory>> dir = files->openDirectory(scratch.str());
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  WireBatch batch;
  batch.BatchID = uuid(7);
  batch.ReporterID = kReporter;
  const std::vector<std::string> kPieces = {
      lineOf(1),
      lineOf(2),
      lineOf(7, kOtherReporter),
      lineOf(7),   // the batch
      "null\r\n",  // matches nothing
      fillerLine(300),
      "\n",                        // blank: undecodable
      "{\"batchId\":\"x\"} {}\n",  // two values
      "{\"batchId\":",             // a partial line when last, else undecodable
      "{\"a\":1}",                 // a decodable partial line when last
  };
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(scratch / name, std::ios::binary | std::ios::trunc) << content;
  };
  const auto open = [&](const std::string& name) {
    StatusOr<std::unique_ptr<platform::File>> f =
        (*dir)->openFile(name, platform::OpenMode::kReadWriteCreate);
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
  };
  const auto text = [](const auto& result) {
    return result.ok() ? std::string() : result.status().message();
  };
  std::vector<std::string> contents = {
      "",
      fillerLine(kMaxLineBytes),
      fillerLine(kMaxLineBytes) + lineOf(7),
      fillerLine(kMaxLineBytes + 1) + lineOf(7),
      lineOf(1) + std::string(kMaxLineBytes + 10, 'x'),
      lineOf(1) + std::string(kMaxLineBytes - 1, 'x'),
  };
  uint32_t seed = 12345;
  const auto next = [&](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (int k = 0; k < 150; ++k) {
    std::string content;
    for (uint32_t lines = next(9); lines > 0; --lines) {
      // Mostly decodable lines; the undecodable ones now and then.
      content += kPieces[next(10) < 8 ? next(6) : next(static_cast<uint32_t>(kPieces.size()))];
    }
    contents.push_back(content);
  }
  for (const uint64_t chunk :
       {uint64_t{2}, uint64_t{5}, uint64_t{97}, uint64_t{4096}, kScanChunkBytes}) {
    for (const std::string& content : contents) {
      // A chunk this small inside a line this long is read to the line's end
      // once per byte: too slow to be worth it.
      if (chunk < 4096 && content.size() > 8192) continue;
      for (const bool trim : {false, true}) {
        write("expected", content);
        write("chunked", content);
        std::unique_ptr<platform::File> expectedFile = open("expected");
        std::unique_ptr<platform::File> chunkedFile = open("chunked");
        const StatusOr<BatchSearch> expected = reference::searchReport(*expectedFile, trim, batch);
        const StatusOr<BatchSearch> chunked = searchReport(*chunkedFile, trim, batch, chunk);
        const std::string where = "chunk " + std::to_string(chunk) + " trim " +
                                  std::to_string(trim) + " content " + content.substr(0, 400);
        ASSERT_EQ(text(chunked), text(expected)) << where;
        if (expected.ok()) {
          ASSERT_EQ(chunked->found, expected->found) << where;
          ASSERT_EQ(chunked->validBytes, expected->validBytes) << where;
        }
        expectedFile.reset();
        chunkedFile.reset();
        std::ifstream a(scratch / "expected", std::ios::binary),
            b(scratch / "chunked", std::ios::binary);
        ASSERT_EQ(std::string(std::istreambuf_iterator<char>(b), {}),
                  std::string(std::istreambuf_iterator<char>(a), {}))
            << where;
      }
    }
    // Three reports of the mixes as rotated reports, in order (the long
    // lines only in larger chunks, as above).
    for (size_t k = chunk < 4096 ? 6 : 0; k + 2 < contents.size(); k += 3) {
      std::vector<std::unique_ptr<platform::File>> list;
      StatusOr<bool> expected = false;
      for (size_t j = 0; j < 3; ++j) {
        write("rotated" + std::to_string(j), contents[k + j]);
        list.push_back(open("rotated" + std::to_string(j)));
        if (expected.ok() && !*expected) {
          StatusOr<BatchSearch> one = reference::searchReport(*list.back(), false, batch);
          expected = one.ok() ? StatusOr<bool>(one->found) : StatusOr<bool>(one.status());
        }
      }
      const StatusOr<bool> chunked = searchRotated(list, batch, chunk);
      const std::string where =
          "chunk " + std::to_string(chunk) + " reports from " + std::to_string(k);
      ASSERT_EQ(text(chunked), text(expected)) << where;
      if (expected.ok()) {
        ASSERT_EQ(*chunked, *expected) << where;
      }
    }
  }
}

TEST(RotationStampTest, NineDigitsOfNanoseconds) {
  using namespace std::chrono;
  const FileTime base{sys_days(year(2026) / 12 / 16) + hours(8) + minutes(43) + seconds(22)};
  EXPECT_EQ(rotationStamp(base + nanoseconds(123456789)), "20261216T084322123456789Z");
  EXPECT_EQ(rotationStamp(base), "20261216T084322000000000Z");
  EXPECT_EQ(rotationStamp(FileTime{sys_days(year(1999) / 1 / 2)} + nanoseconds(5)),
            "19990102T000000000000005Z");
}

}  // namespace
}  // namespace tarvix::report
