// Appends beside a log shipper on Windows: the host opens report files
// sharing read, write and delete, so a reader that shares all three neither
// blocks an append (a rotation included) nor is blocked by one; a reader
// that does not share delete refuses the rotation's rename while it holds
// the report, which is tried again until the append's deadline.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fake/fault_injection_files.h"
#include "platform/fake/scratch_dir.h"
#include "platform/test_support.h"
#include "report/append.h"

namespace tarvix::report {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;
using platform::FileTime;
using std::chrono::hours;

constexpr const char* kReporter = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string batchText(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  char event[40];
  std::snprintf(event, sizeof event, "00000000-0000-4000-8000-%012d", 1000 + n);
  return std::string("{\"schemaVersion\":1,\"batchId\":\"") + id + "\",\"reporterId\":\"" +
         kReporter + "\",\"events\":[{\"eventId\":\"" + event + "\",\"type\":\"coverage\"}]}";
}

std::string lineOf(int n) { return batchText(n) + "\n"; }

FileTime realNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A reader's handle on a report, opened as a log shipper would.
class Reader {
 public:
  Reader(const fs::path& path, DWORD share)
      : h_(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Reader() { close(); }
  bool open() const { return h_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  // Everything from the handle's position to the end of the file.
  std::string readRest() {
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(h_, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
  }

 private:
  HANDLE h_;
};

class AppendSharingTest : public ::testing::Test {
 protected:
  AppendSharingTest() : real_(platform::makeFiles()), files_(*real_) {
    files_.setLocalDataFolder(data_.str());
    fs::create_directories(dir());
  }
  fs::path dir() const { return data_ / "Tarvix/Reports"; }
  fs::path active() const { return dir() / "reports.jsonl"; }

  Status append(int n, const RequestContext& ctx) {
    const std::string batch = batchText(n);
    AppendSettings settings{"", "reports.jsonl", 30, batch};
    return appendBatch(ctx, files_, "Tarvix/Reports", settings);
  }
  Status append(int n) { return append(n, RequestContext::background()); }

  // The active report holds one line, last written yesterday: the next
  // append rotates it.
  void dueForRotation(int n) {
    std::ofstream(active(), std::ios::binary | std::ios::trunc) << lineOf(n);
    ASSERT_TRUE(testing::setModifiedTime(active(), realNow() - hours(24)));
  }

  size_t rotatedCount() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("reports.2", 0) == 0) ++n;
    }
    return n;
  }

  testing::ScratchDir data_;
  std::unique_ptr<platform::Files> real_;
  platform::FaultInjectionFiles files_;
};

// A shipper sharing read, write and delete keeps its handle through appends
// and a rotation: nothing waits, and its handle follows the rotated report
// to its end.
TEST_F(AppendSharingTest, ReaderSharingEverythingNeverBlocksNorIsBlocked) {
  ASSERT_TRUE(append(1).ok());
  Reader shipper(active(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(shipper.open()) << ::GetLastError();
  EXPECT_EQ(shipper.readRest(), lineOf(1));
  ASSERT_TRUE(append(2).ok());
  ASSERT_TRUE(testing::setModifiedTime(active(), realNow() - hours(24)));
  const int renames = files_.calls(FileOp::kRename);
  ASSERT_TRUE(append(3).ok());
  EXPECT_EQ(files_.calls(FileOp::kRename) - renames, 1);  // not refused once
  EXPECT_EQ(rotatedCount(), 1u);
  EXPECT_EQ(shipper.readRest(), lineOf(2));
  // A new reader of the new active report, opened while the first is still
  // open on the rotated one.
  Reader next(active(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(next.open());
  EXPECT_EQ(next.readRest(), lineOf(3));
}

// A reader without FILE_SHARE_DELETE refuses the rename until it closes its
// handle: here it closes it after the first refusal, and the append rotates
// and stores its line.
TEST_F(AppendSharingTest, RotationWaitsForAReaderThatDoesNotShareDelete) {
  dueForRotation(1);
  Reader reader(active(), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.open());
  int attempts = 0;
  files_.beforeCall(FileOp::kRename, [&](std::string_view) {
    if (++attempts == 2) reader.close();  // after one refusal
  });
  const Status result =
      append(2, RequestContext::background().withTimeout(std::chrono::seconds(30)));
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(rotatedCount(), 1u);
  std::ifstream in(active(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), lineOf(2));
}

// A reader that never lets go: the append, with its own 6-second deadline,
// fails with the rotation's message once that deadline has passed, and the
// report is as it was.
TEST_F(AppendSharingTest, ReaderHoldingPastTheDeadlineFailsTheRotation) {
  dueForRotation(1);
  Reader reader(active(), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.open());
  const std::string batch = batchText(2);
  const auto start = std::chrono::steady_clock::now();
  const Status result = appendOperation(RequestContext::background(),
                                        AppendSettings{"", "reports.jsonl", 30, batch}, files_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.message(), "cannot rotate report");
  EXPECT_GE(took, kAppendTimeout);
  EXPECT_GT(files_.calls(FileOp::kRename), 2);
  EXPECT_EQ(rotatedCount(), 0u);
  EXPECT_EQ(reader.readRest(), lineOf(1));
}

}  // namespace
}  // namespace tarvix::report
