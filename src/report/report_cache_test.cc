// What the append operation keeps between appends must never hide what
// another process changed on disk in the meantime.
#include "report/report_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/fake/fault_injection_files.h"
#include "platform/fake/scratch_dir.h"
#include "platform/test_support.h"
#include "report/append.h"
#include "report/report_directory.h"

namespace tarvix::report {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReporter = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The batch and the line it is stored as.
std::string batchText(int n) {
  return "{\"schemaVersion\":1,\"batchId\":\"" + uuid(n) + "\",\"reporterId\":\"" + kReporter +
         "\",\"events\":[{\"eventId\":\"" + uuid(1000 + n) + "\",\"type\":\"coverage\"}]}";
}
std::string lineOf(int n) { return batchText(n) + "\n"; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class ReportCacheTest : public ::testing::Test {
 protected:
  ReportCacheTest() : real_(platform::makeFiles()), files_(*real_) {
    fs::create_directories(reports());
    files_.setLocalDataFolder(local().string());
  }

  fs::path local() const { return scratch_ / "local"; }
  fs::path reports() const { return local() / "Tarvix/Reports"; }

  // The reply message of an append through the cache; empty on success.
  std::string append(int n) {
    const std::string batch = batchText(n);
    const AppendSettings settings{"", "reports.jsonl", 30, batch};
    return appendOperation(RequestContext::background(), settings, files_, &cache_).message();
  }

  // Waits until the report folder has a stamp that its next change of
  // entries must alter, so that the next append keeps its listing; gives up
  // after a few seconds where the platform never gives one.
  void waitForSettledFolder() {
    StatusOr<std::unique_ptr<platform::Directory>> dir = files_.openDirectory(reports().string());
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!dir.value()->entriesStamp() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  testing::ScratchDir scratch_;
  std::unique_ptr<platform::Files> real_;
  platform::FaultInjectionFiles files_;
  ReportCache cache_;
};

// The kept report folder is used only while every level still names the
// directory held: a folder replaced, moved away or turned into a link by
// another process is found as a fresh append would find it.
TEST_F(ReportCacheTest, KeptFolderFollowsChangesMadeElsewhere) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& local)> change;
    bool needsLinks = false;
    std::string_view reply;  // Of the append after the change.
  };
  const Case cases[] = {
      {"report folder moved and made anew",
       [](const fs::path& l) {
         fs::rename(l / "Tarvix/Reports", l / "Tarvix/Moved");
         fs::create_directory(l / "Tarvix/Reports");
       },
       false, ""},
      {"report folder removed", [](const fs::path& l) { fs::remove_all(l / "Tarvix/Reports"); },
       false, ""},
      {"level above moved away",
       [](const fs::path& l) { fs::rename(l / "Tarvix", l.parent_path() / "Tarvix-moved"); }, false,
       ""},
      {"data folder moved and made anew",
       [](const fs::path& l) {
         fs::rename(l, l.parent_path() / "local-moved");
         fs::create_directory(l);
       },
       false, ""},
      {"level above turned into a link to the old one",
       [](const fs::path& l) {
         fs::rename(l / "Tarvix", l / "Elsewhere");
         fs::create_directory_symlink(l / "Elsewhere", l / "Tarvix");
       },
       true, kDirectoryInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    if (c.needsLinks && !testing::linksAreVisible(&reason)) continue;
    fs::remove_all(scratch_.path());
    fs::create_directories(reports());
    ASSERT_EQ(append(1), "");
    c.change(local());
    EXPECT_EQ(append(2), c.reply);
    if (c.reply.empty()) {
      EXPECT_EQ(readFile(reports() / "reports.jsonl"), lineOf(2));
      // Whatever holds the first folder now kept only the first line.
      for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
        if (entry.path().filename() == "reports.jsonl" &&
            entry.path() != reports() / "reports.jsonl") {
          EXPECT_EQ(readFile(entry.path()), lineOf(1)) << entry.path();
        }
      }
    }
  }
}

// A rotated report that another process made after the last listing is
// looked in: the batch it holds is not stored again.
TEST_F(ReportCacheTest, ListingSeesRotatedReportMadeElsewhere) {
  ASSERT_EQ(append(1), "");
  waitForSettledFolder();
  ASSERT_EQ(append(2), "");  // Lists the folder with a settled stamp.
  const auto when = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::hours(1));
  writeFile(reports() / ("reports." + rotationStamp(when) + ".jsonl"), lineOf(3));
  EXPECT_EQ(append(3), "");
  EXPECT_EQ(readFile(reports() / "reports.jsonl"), lineOf(1) + lineOf(2));
}

// What the cache remembers of the active report's lines is relied on only
// for bytes that are still exactly those it saw.
TEST_F(ReportCacheTest, RememberedLinesAreCheckedAgainstTheReport) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& report)> change;
    std::string_view reply;  // Of appending batch 3 after the change.
    std::string content;     // Of the report afterwards.
  };
  std::string corrupt = lineOf(1);
  corrupt[0] = ' ';  // Same length, no longer one JSON value on its own.
  const Case cases[] = {
      {"a line rewritten in place to hold the batch",
       [](const fs::path& r) { writeFile(r, lineOf(3) + lineOf(2)); }, "", lineOf(3) + lineOf(2)},
      {"a line rewritten in place to be undecodable",
       [&](const fs::path& r) { writeFile(r, lineOf(2) + corrupt); }, kCannotValidateActive,
       lineOf(2) + corrupt},
      {"the batch appended elsewhere",
       [](const fs::path& r) { writeFile(r, lineOf(1) + lineOf(2) + lineOf(3)); }, "",
       lineOf(1) + lineOf(2) + lineOf(3)},
      {"a partial line appended elsewhere",
       [](const fs::path& r) { writeFile(r, lineOf(1) + lineOf(2) + "{\"batch"); }, "",
       lineOf(1) + lineOf(2) + lineOf(3)},
      {"emptied elsewhere", [](const fs::path& r) { writeFile(r, ""); }, "", lineOf(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch_.path());
    fs::create_directories(reports());
    ASSERT_EQ(append(1), "");
    ASSERT_EQ(append(2), "");
    c.change(reports() / "reports.jsonl");
    EXPECT_EQ(append(3), c.reply);
    EXPECT_EQ(readFile(reports() / "reports.jsonl"), c.content);
  }
}

// An active report too large for the cache to remember is searched in
// chunks on several threads; the answer is still that of reading its lines
// in order: a batch near its end is found, a new one goes after its last
// whole line, and a partial line at its end is cut first.
TEST_F(ReportCacheTest, ReportLargerThanAMemoryIsSearchedWhole) {
  std::string big;
  int n = 0;
  while (big.size() <= kMaxScanMemoBytes + kScanChunkBytes / 2) big += lineOf(++n);
  const fs::path report = reports() / "reports.jsonl";
  writeFile(report, big);
  EXPECT_EQ(append(n), "");  // The last line holds it: nothing is stored.
  EXPECT_EQ(append(1), "");  // The first line holds it.
  EXPECT_EQ(readFile(report), big);
  writeFile(report, big + "{\"batch");
  EXPECT_EQ(append(n + 1), "");
  EXPECT_EQ(readFile(report), big + lineOf(n + 1));
  EXPECT_EQ(append(n + 1), "");  // Now remembered or found: stored once.
  EXPECT_EQ(readFile(report), big + lineOf(n + 1));
}

}  // namespace
}  // namespace tarvix::report
