// The fault injection wrapper's own faults: which calls of a kind fail, and
// what a crash leaves behind.
#include "platform/fake/fault_injection_files.h"

#include <gtest/gtest.h>

#include "platform/fake/scratch_dir.h"

namespace tarvix::platform {
namespace {

// Drives the fault wrapper over the platform's real files, so faults show in the results of calls
// and, for a crash, in what is left on disk. SetUp opens a scratch directory through the wrapper,
// and the tests work through that handle or files opened from it. Counting starts when a fault is
// set, so the order of setting faults and making calls matters.
class FaultInjectionFilesTest : public ::testing::Test {
 protected:
  FaultInjectionFilesTest() : real_(makeFiles()), files_(*real_) {}

  void SetUp() override {
    scratch_.write("a", "");  // so that a read-only open finds it
    StatusOr<std::unique_ptr<Directory>> dir = files_.openDirectory(scratch_.str());
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    dir_ = std::move(dir).value();
  }

  // "+" for each open that succeeded, "-" for each that failed.
  std::string opens(const std::vector<std::pair<const char*, OpenMode>>& calls) {
    std::string out;
    for (const auto& [name, mode] : calls) out += dir_->openFile(name, mode).ok() ? "+" : "-";
    return out;
  }

  // Destroyed from the last member up: the directory handle closes before the wrapper and the real
  // files go, and the scratch directory is removed last.
  testing::ScratchDir scratch_;
  std::unique_ptr<Files> real_;
  FaultInjectionFiles files_;
  std::unique_ptr<Directory> dir_;
};

constexpr OpenMode kRW = OpenMode::kReadWriteCreate;
constexpr OpenMode kRO = OpenMode::kReadOnly;

TEST_F(FaultInjectionFilesTest, OnlyTheNthCallOfItsKindFails) {
  // Calls 1, 2, 4 and 5 are read-write, and all but call 2 are on a. The third read-write open of
  // a is therefore call 5, which gives ++++-.
  const std::vector<std::pair<const char*, OpenMode>> kCalls = {
      {"a", kRW}, {"b", kRW}, {"a", kRO}, {"a", kRW}, {"a", kRW}};
  const struct {
    const char* name;
    CallKind kind;
    int nth;
    const char* outcome;
  } kCases[] = {
      {"first open", {FileOp::kOpenFile, {}, {}}, 1, "-++++"},
      {"third open", {FileOp::kOpenFile, {}, {}}, 3, "++-++"},
      {"second read-write open", {FileOp::kOpenFile, {}, kRW}, 2, "+-+++"},
      {"first read-only open", {FileOp::kOpenFile, {}, kRO}, 1, "++-++"},
      {"second open of a", {FileOp::kOpenFile, "a", {}}, 2, "++-++"},
      {"third read-write open of a", {FileOp::kOpenFile, "a", kRW}, 3, "++++-"},
      {"sixth open: none fails", {FileOp::kOpenFile, {}, {}}, 6, "+++++"},
      {"another kind of call", {FileOp::kRename, {}, {}}, 1, "+++++"},
  };
  for (const auto& c : kCases) {
    // A fault that has not fired would carry over: the sixth-open case makes only five opens, so
    // the first open of the next case would be the sixth and fail.
    files_.heal();
    files_.failNth(c.kind, c.nth);
    EXPECT_EQ(opens(kCalls), c.outcome) << c.name;
  }
  // Counted from the moment the fault is set; two faults at once.
  files_.heal();
  EXPECT_EQ(opens({{"a", kRW}}), "+");
  files_.failNth({FileOp::kOpenFile, {}, {}}, 1);
  // The two counts are separate: the first fault fires on call 1, and this one, counting only
  // opens of b, fires on call 2.
  files_.failNth({FileOp::kOpenFile, "b", {}}, 1);
  EXPECT_EQ(opens(kCalls), "--+++");
}

TEST_F(FaultInjectionFilesTest, CrashAfterACallFailsEverythingLaterUntilHealed) {
  scratch_.write("a", "abc");
  files_.crashAfterNth({FileOp::kRename, {}, {}}, 2);
  EXPECT_TRUE(dir_->rename("a", "b").ok());
  EXPECT_TRUE(dir_->rename("b", "c").ok());  // the call the crash follows goes through
  EXPECT_FALSE(dir_->rename("c", "d").ok());
  EXPECT_EQ(opens({{"c", kRO}, {"e", kRW}}), "--");
  EXPECT_FALSE(dir_->list().ok());
  EXPECT_FALSE(dir_->sync().ok());
  EXPECT_EQ(scratch_.read("c"), "abc");  // what was done stays done

  files_.heal();
  EXPECT_EQ(opens({{"c", kRO}}), "+");
  EXPECT_TRUE(dir_->rename("c", "d").ok());
}

TEST_F(FaultInjectionFilesTest, CrashMidFileFailsTheOpenFilesToo) {
  StatusOr<std::unique_ptr<File>> file = dir_->openFile("a", kRW);
  ASSERT_TRUE(file.ok());
  // The handle was opened before the fault was set, yet its calls are counted and fail too.
  files_.crashAfterNth({FileOp::kWrite, "a", {}}, 1);
  EXPECT_TRUE(file.value()->writeAt(0, "line\n").ok());
  EXPECT_FALSE(file.value()->writeAt(5, "more\n").ok());
  EXPECT_FALSE(file.value()->sync().ok());
  char buf[8];
  EXPECT_FALSE(file.value()->read(buf, sizeof buf).ok());
  EXPECT_EQ(scratch_.read("a"), "line\n");
}

}  // namespace
}  // namespace tarvix::platform
