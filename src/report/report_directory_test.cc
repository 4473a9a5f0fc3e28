/*
 * Runs the directory path rule, the creation and opening of the directory levels, the opening of
 * report files and the waiting for the report lock against real files in scratch directories. Both
 * fixtures wrap the platform's files in a layer that counts operations and can make them fail,
 * which shows, for example, that a flush was not repeated or that a refused lock was tried again.
 * The lock tests contend within one process, through separate handles on the same file. They move
 * from step to step by polling the attempt count or the number of waiters, and results written by
 * a thread are read only after it has been joined.
 */
#include "report/report_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/fake/fault_injection_files.h"
#include "platform/fake/scratch_dir.h"
#include "platform/test_support.h"

namespace tarvix::report {
namespace {

namespace fs = std::filesystem;
using platform::OpenMode;

TEST(ReportDirectoryTest, DirectoryRule) {
  // The separator counts too: 2 characters for "a/" and 253 for the name make 255, the longest
  // accepted path. The table's case with one more "b" reaches 256 and is refused.
  const std::string long255 = "a/" + std::string(253, 'b');
  // 255 code points of two bytes each.
  std::string wide255;
  // The result is 510 bytes long, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 255; ++i) wide255 += "\xC3\xA9";
  // Some rows mark where a rule ends: 0x1F is refused as a control character but 0x7F passes, and
  // "CON .x" is a device name because the space before the dot is dropped. Each stray 0xFF byte
  // counts as one code point, so 255 of them pass and 256 do not.
  static const struct {
    std::string dir;
    bool valid;
  } kCases[] = {
      {"Tarvix/Reports", true},
      {"Tarvix\\Reports", true},
      {".hidden/in ner", true},
      {"a", true},
      {"", false},
      {"/Tarvix", false},
      {"\\Tarvix", false},
      {"Tarvix/", false},
      {"Tarvix\\", false},
      {"Tarvix//Reports", false},
      {"Tarvix\\/Reports", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../a", false},
      {"a.", false},
      {"a/b ", false},
      {"C:/Tarvix", false},
      {"C:Tarvix", false},
      {"a:b", false},
      {"a?b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a*b", false},
      {"a\tb", false},
      {"a\x1f", false},
      {"a\x7f", true},
      {"\xFF\xFE", true},  // invalid UTF-8 counts as U+FFFD and passes
      {"CON", false},
      {"con", false},
      {"Com3", false},
      {"LPT9", false},
      {"NUL", false},
      {"x/CONIN$", false},
      {"CONOUT$", false},
      {"COM\xC2\xB2", false},
      {"lpt\xC2\xB9", false},
      {"nul.txt", false},
      {"CON .x", false},
      {"CONSOLE", true},
      {"COM0", true},
      {"LPT10", true},
      {"COM\xC2\xB4", true},  // acute accent is no superscript digit
      {long255, true},
      {long255 + "b", false},
      {wide255, true},
      {wide255 + "\xC3\xA9", false},
      {std::string(255, '\xFF'), true},
      {std::string(256, '\xFF'), false},
  };
  for (const auto& c : kCases) {
    // The brackets make an empty path or a trailing space visible in the failure message.
    EXPECT_EQ(validReportDirectory(c.dir), c.valid) << "[" << c.dir << "]";
  }
}

class ReportRootTest : public ::testing::Test {
 protected:
  ReportRootTest() : real_(platform::makeFiles()), files_(*real_) {
    files_.setLocalDataFolder(data_.str());
  }

  // Gives the failure message of reportRoot for comparison. A root that opens has no message, so
  // an expected error text does not match then either. The opened directory is closed on return.
  std::string rootError(std::string_view dir) {
    auto root = reportRoot(files_, dir);
    return root.ok() ? "" : root.status().message();
  }

  // The order matters: members are built as declared, and files_ is constructed from *real_, so
  // real_ has to come first.
  testing::ScratchDir data_;
  std::unique_ptr<platform::Files> real_;
  platform::FaultInjectionFiles files_;
};

TEST_F(ReportRootTest, CreatesPrivateLevelsAndReturnsTheLast) {
  // The backslash must split the path into two levels. Where a file name may contain a backslash,
  // an unsplit path would create a single directory instead, and the checks below would not find
  // "Tarvix/Reports".
  auto root = reportRoot(files_, "Tarvix\\Reports");
  ASSERT_TRUE(root.ok()) << root.status().message();
  for (const char* level : {"Tarvix", "Tarvix/Reports"}) {
    // symlink_status does not follow links, so a link to a directory would not pass for a
    // directory here.
    const fs::file_status st = fs::symlink_status(data_ / level);
    EXPECT_EQ(st.type(), fs::file_type::directory) << level;
    if (testing::hasPermissionBits()) {
      // The mask drops the set-group-ID bit, which a new directory can inherit from its parent,
      // and leaves the nine access bits to compare with 0700.
      EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all) << level;
    }
  }
  // The handle is on the last level: a file made through it lands there.
  ASSERT_TRUE(root.value()->openFile("x", OpenMode::kReadWriteCreate).ok());
  EXPECT_TRUE(fs::exists(data_ / "Tarvix/Reports/x"));
  // Each new level was flushed into its parent; existing ones are not again.
  EXPECT_EQ(files_.calls(platform::FileOp::kDirectorySync), 2);
  // The count is cumulative: two new levels gave two flushes, so a total still at 2 after this
  // call means that it flushed nothing.
  ASSERT_TRUE(reportRoot(files_, "Tarvix/Reports").ok());
  EXPECT_EQ(files_.calls(platform::FileOp::kDirectorySync), 2);
}

// Two failures are told apart: an empty or relative folder counts as unavailable, while a path
// that is missing or names a plain file is one that cannot be opened.
TEST_F(ReportRootTest, LocalDataFolderMissingOrUnusable) {
  files_.setLocalDataFolder("");
  EXPECT_EQ(rootError("Tarvix/Reports"), "local application data directory unavailable");
  files_.setLocalDataFolder("relative/folder");
  EXPECT_EQ(rootError("Tarvix/Reports"), "local application data directory unavailable");
  files_.setLocalDataFolder(data_.str() + "/missing");
  EXPECT_EQ(rootError("Tarvix/Reports"), "cannot open local application data");
  data_.write("file", "");
  files_.setLocalDataFolder(data_.str() + "/file");
  EXPECT_EQ(rootError("Tarvix/Reports"), "cannot open local application data");
}

TEST_F(ReportRootTest, ALevelThatIsNoPlainDirectoryIsRefused) {
  testing::ScratchDir elsewhere;
  data_.write("Tarvix", "");
  EXPECT_EQ(rootError("Tarvix/Reports"), "managed report directory is invalid");
  fs::remove(data_ / "Tarvix");
  std::string reason;
  // The plain-file case above has run by now, so a platform without usable links skips only the
  // link cases.
  if (!testing::linksAreVisible(&reason)) GTEST_SKIP() << "the links of this test: " << reason;
  // The link leads to an existing directory, so following it would succeed and create "Reports"
  // there. The check on `elsewhere` shows that nothing was made behind the link.
  fs::create_directory_symlink(elsewhere.path(), data_ / "Tarvix");
  EXPECT_EQ(rootError("Tarvix/Reports"), "managed report directory is invalid");
  EXPECT_FALSE(fs::exists(elsewhere / "Reports"));
  // fs::remove deletes the link itself and leaves its target alone.
  fs::remove(data_ / "Tarvix");
  fs::create_directory(data_ / "Tarvix");
  // Now the first level is a real directory and the last one is the link, so the refusal has to
  // come at the level whose handle would be returned.
  fs::create_directory_symlink(elsewhere.path(), data_ / "Tarvix/Reports");
  EXPECT_EQ(rootError("Tarvix/Reports"), "managed report directory is invalid");
}

TEST_F(ReportRootTest, CreationFailureIsReported) {
  files_.fail(platform::FileOp::kMakeDirectory);
  EXPECT_EQ(rootError("Tarvix/Reports"), "cannot create managed report directory");
  // Without healing, directory creation would still fail and the flush would not be reached. The
  // second half also needs a level that does not exist yet, because existing levels are not
  // flushed.
  files_.heal();
  files_.fail(platform::FileOp::kDirectorySync);
  EXPECT_EQ(rootError("Tarvix/Reports"), "cannot create managed report directory");
}

TEST(OpenReportTest, OnlyRegularFilesAreOpened) {
  testing::ScratchDir scratch;
  auto files = platform::makeFiles();
  auto dir = files->openDirectory(scratch.str());
  ASSERT_TRUE(dir.ok());
  fs::create_directory(scratch / "r.jsonl.lock");
  scratch.write("target", "");
  std::vector<const char*> refused{"r.jsonl.lock"};
  // No reason is asked for, since the test is not skipped without links: the list of refused names
  // is just shorter.
  if (testing::linksAreVisible(nullptr)) {
    // The target is relative to the link's own directory and names an existing regular file, so
    // the refusal is due to the link and not to a dangling target.
    fs::create_symlink("target", scratch / "link.jsonl");
    refused.push_back("link.jsonl");
  }
  for (const char* name : refused) {
    auto file = openReport(*dir.value(), name, OpenMode::kReadWriteCreate);
    ASSERT_FALSE(file.ok()) << name;
    EXPECT_EQ(file.status().message(), "invalid report file") << name;
  }
  bool created = false;
  auto fresh = openReport(*dir.value(), "r.jsonl", OpenMode::kReadWriteCreate, &created);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(created);
  if (testing::hasPermissionBits()) {
    EXPECT_EQ(fs::status(scratch / "r.jsonl").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // `created` is still true from the call before, so the false expected next shows that openReport
  // writes it for an existing file as well.
  ASSERT_TRUE(openReport(*dir.value(), "r.jsonl", OpenMode::kReadWriteCreate, &created).ok());
  EXPECT_FALSE(created);
  auto missing = openReport(*dir.value(), "missing.jsonl", OpenMode::kReadOnly, &created);
  // A missing file keeps the platform's code and is not turned into "invalid report file", so a
  // caller can tell absence from a wrong kind of file.
  EXPECT_EQ(missing.status().code(), platform::kNotFound);
  EXPECT_FALSE(created);
}

// Waits until `ready` holds, looking every millisecond; a test that never
// gets there fails after a minute instead of hanging.
void waitUntil(const std::function<bool()>& ready) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    // A fatal assertion returns from this function only, which is why it returns void. The caller
    // goes on with the failure recorded.
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the state waited for never came";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The lock files go through the fault-injecting files, which count the lock
// attempts.
class AcquireTest : public ::testing::Test {
 protected:
  // The setup is here and not in a constructor because ASSERT_TRUE needs a function that returns
  // void. Both handles are on one file, so a lock taken through one is refused to the other.
  void SetUp() override {
    auto dir = files_.openDirectory(scratch_.str());
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(dir).value();
    first_ = std::move(dir_->openFile("r.lock", OpenMode::kReadWriteCreate)).value();
    second_ = std::move(dir_->openFile("r.lock", OpenMode::kReadWriteCreate)).value();
  }

  // Covers every handle opened through files_, including the one that takes the lock first: a
  // test's first uncontended acquire brings it to 1.
  int attempts() const { return files_.calls(platform::FileOp::kLock); }

  testing::ScratchDir scratch_;
  std::unique_ptr<platform::Files> real_ = platform::makeFiles();
  platform::FaultInjectionFiles files_{*real_};
  // Declared after files_, so the directory and the file handles are destroyed before the layer
  // they came from. The locks are locals of the test bodies and are gone earlier still, as
  // acquireByteLock requires.
  std::unique_ptr<platform::Directory> dir_;
  std::unique_ptr<platform::File> first_, second_;
};

TEST_F(AcquireTest, SecondHandleWaitsForTheFirstRelease) {
  auto held = acquireByteLock(RequestContext::background(), *first_, kReportLockByte);
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(attempts(), 1);
  // A placeholder that the waiter overwrites; if it did not, the check after the join would fail
  // with this text.
  StatusOr<std::unique_ptr<platform::FileLock>> second = Status::error("not yet");
  std::thread waiter([&] {
    second = acquireByteLock(RequestContext::background().withTimeout(std::chrono::minutes(1)),
                             *second_, kReportLockByte);
  });
  // Refused twice: it polls again after a refusal.
  waitUntil([&] { return attempts() >= 3; });
  const auto released = std::chrono::steady_clock::now();
  held.value().reset();
  waiter.join();
  ASSERT_TRUE(second.ok()) << second.status().message();
  // The next poll takes it, long before the context's minute is out (one
  // poll is 25 ms; the bound only tells a poll from the end of the wait).
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(20));
  // A try through the first handle is refused, which proves that the second handle really holds
  // the lock.
  EXPECT_EQ(first_->tryLock(kReportLockByte).status().code(), platform::kLockViolation);
}

TEST_F(AcquireTest, HolderPastTheDeadlineTimesOut) {
  auto held = acquireByteLock(RequestContext::background(), *first_, kReportLockByte);
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  auto second =
      acquireByteLock(RequestContext::background().withTimeout(std::chrono::milliseconds(120)),
                      *second_, kReportLockByte);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "report lock timed out");
  // Only the lower bound is checked, as a busy machine may be late. `start` is taken before the
  // context is made, so a correct wait cannot measure less than 120 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  EXPECT_GE(attempts(), 2);  // tried, and not only once
}

TEST_F(AcquireTest, FreeLockIsTakenEvenAfterTheContextEnded) {
  RequestContext ended = RequestContext::background().withCancel();
  // Cancelled before the call, so success means that the lock is tried before the end of the
  // context is allowed to count.
  ended.cancel();
  auto lock = acquireByteLock(ended, *first_, kReportLockByte);
  EXPECT_TRUE(lock.ok());
}

TEST_F(AcquireTest, WaitersOfOneProcessTakeTheLockInArrivalOrder) {
  constexpr int kWaiters = 5;
  auto held = acquireByteLock(RequestContext::background(), *first_, kReportLockByte);
  ASSERT_TRUE(held.ok());
  struct {
    Mutex mu;
    std::vector<int> order GUARDED_BY(mu);
  } granted;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // `i` is captured by value because the loop changes it while the thread runs.
    waiters.emplace_back([&, i] {
      auto file = dir_->openFile("r.lock", OpenMode::kReadWriteCreate);
      ASSERT_TRUE(file.ok());
      auto lock = acquireByteLock(RequestContext::background().withTimeout(std::chrono::minutes(1)),
                                  *file.value(), kReportLockByte);
      ASSERT_TRUE(lock.ok()) << lock.status().message();
      // The locals are destroyed in reverse: this guard, then the report lock, then the file. The
      // index is therefore recorded while the report lock is still held, and the recorded order is
      // the order of the grants.
      MutexLock guard(granted.mu);
      granted.order.push_back(i);
    });
    // Each waiter is queued before the next starts: the arrival order is the
    // thread order.
    waitUntil([&] { return lockWaiters(*first_) == static_cast<size_t>(i + 1); });
  }
  held.value().reset();
  for (std::thread& t : waiters) t.join();
  MutexLock guard(granted.mu);
  EXPECT_EQ(granted.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AcquireTest, WaiterBehindOthersLeavesWhenItsContextEnds) {
  auto held = acquireByteLock(RequestContext::background(), *first_, kReportLockByte);
  ASSERT_TRUE(held.ok());
  std::thread head([&] {
    auto lock = acquireByteLock(RequestContext::background().withTimeout(std::chrono::minutes(1)),
                                *second_, kReportLockByte);
    EXPECT_TRUE(lock.ok());
  });
  // The head must be queued before the third waiter arrives, or the third could become the oldest
  // and poll instead of waiting for its turn.
  waitUntil([&] { return lockWaiters(*first_) == 1; });
  auto third = dir_->openFile("r.lock", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(third.ok());
  const RequestContext cancelled = RequestContext::background().withCancel();
  std::thread canceller([&] {
    // Cancelling only once two are queued makes sure that the third waiter is really waiting. If
    // the count never got there, waitUntil would give up after a minute and the cancel would still
    // follow, so the main thread would not stay blocked.
    waitUntil([&] { return lockWaiters(*first_) == 2; });
    cancelled.cancel();
  });
  // The lock stays held throughout: only the end of its context lets the
  // third waiter go.
  auto behind = acquireByteLock(cancelled, *third.value(), kReportLockByte);
  canceller.join();
  // A cancelled context gives the same message as one whose deadline has passed.
  EXPECT_EQ(behind.status().message(), "report lock timed out");
  EXPECT_EQ(lockWaiters(*first_), 1u);  // the head still waits
  held.value().reset();                 // and gets its turn
  head.join();
}

TEST(AcquireFaultTest, OtherLockFailuresAreNotWaitedFor) {
  if (!testing::readOnlyHandleRefusesLock()) {
    GTEST_SKIP() << "a read-only handle carries the lock here; no other lock failure can be "
                    "made through the platform";
  }
  testing::ScratchDir scratch;
  auto real = platform::makeFiles();
  platform::FaultInjectionFiles files(*real);
  auto dir = files.openDirectory(scratch.str());
  ASSERT_TRUE(dir.ok());
  // A read-only handle cannot carry a write lock.
  scratch.write("r.lock", "");
  auto readOnly = dir.value()->openFile("r.lock", OpenMode::kReadOnly);
  ASSERT_TRUE(readOnly.ok());
  // Were the failure waited for as a held lock, the wait would end with
  // the context, as a time-out.
  auto lock =
      acquireByteLock(RequestContext::background().withTimeout(std::chrono::milliseconds(200)),
                      *readOnly.value(), kReportLockByte);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.status().message(), "report lock unavailable");
  // The 200 ms would leave room for several polls 25 ms apart, so a count of 1 shows that the call
  // returned on the first refusal.
  EXPECT_EQ(files.calls(platform::FileOp::kLock), 1);  // refused once, not tried again
}

}  // namespace
}  // namespace tarvix::report
