// The contract every Files implementation keeps, run against each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/fake/fault_injection_files.h"
#include "platform/fake/scratch_dir.h"
#include "platform/files.h"
#include "platform/test_support.h"

namespace tarvix::platform {
namespace {

namespace fs = std::filesystem;

// Runs one set of tests twice, over the platform's own files and over the same files behind the
// fault wrapper with no fault set, which holds the wrapper to the same behaviour. Each holder type
// offers get(), through which the fixture opens a fresh scratch directory, and the tests act on
// that handle. Many of them prepare or check the disk through the scratch directory or
// std::filesystem, so that a result is not judged by the tested code alone. Checks that need
// symbolic links are left out where links cannot be used.
struct RealFiles {
  RealFiles() : files(makeFiles()) {}
  Files& get() { return *files; }
  std::unique_ptr<Files> files;
};

// The wrapper keeps a reference to the real files, so `real` must be declared first: it is then
// built before the wrapper and destroyed after it.
struct WrappedFiles {
  WrappedFiles() : real(makeFiles()), wrapper(*real) {}
  Files& get() { return wrapper; }
  std::unique_ptr<Files> real;
  FaultInjectionFiles wrapper;
};

template <typename Impl>
class FilesContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusOr<std::unique_ptr<Directory>> dir = impl_.get().openDirectory(scratch_.str());
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    dir_ = std::move(dir).value();
  }

  // Opens a file that the test expects to open. A failure is recorded but does not end the test,
  // and the result is then null, so callers check the pointer before they use it.
  std::unique_ptr<File> open(std::string_view name, OpenMode mode) {
    StatusOr<std::unique_ptr<File>> file = dir_->openFile(name, mode);
    EXPECT_TRUE(file.ok()) << name << ": " << file.status().message();
    return file.ok() ? std::move(file).value() : nullptr;
  }

  // The order of these members matters: dir_ is destroyed first, which closes the handle before
  // scratch_ removes the directory, and impl_ outlives every object made through it.
  Impl impl_;
  testing::ScratchDir scratch_;
  std::unique_ptr<Directory> dir_;
};

using Implementations = ::testing::Types<RealFiles, WrappedFiles>;
// The fixture is a template, so the tests below reach its members through this->; a plain name
// would not be looked up in a base class that depends on the type parameter.
TYPED_TEST_SUITE(FilesContractTest, Implementations);

TYPED_TEST(FilesContractTest, NotFoundAndAlreadyExistsAreDistinguishable) {
  Directory& dir = *this->dir_;
  EXPECT_EQ(dir.statNoFollow("missing").status().code(), kNotFound);
  EXPECT_EQ(dir.openFile("missing", OpenMode::kReadOnly).status().code(), kNotFound);
  EXPECT_EQ(dir.openDirectory("missing").status().code(), kNotFound);
  EXPECT_EQ(dir.remove("missing").code(), kNotFound);

  ASSERT_TRUE(dir.makeDirectory("sub").ok());
  EXPECT_EQ(dir.makeDirectory("sub").code(), kAlreadyExists);
  this->scratch_.write("plain", "x");
  EXPECT_EQ(dir.makeDirectory("plain").code(), kAlreadyExists);
  // A failure that is neither: the parent is a file.
  const Status other = dir.makeDirectory("plain/below");
  EXPECT_FALSE(other.ok());
  EXPECT_NE(other.code(), kNotFound);
  EXPECT_NE(other.code(), kAlreadyExists);
  EXPECT_FALSE(other.message().empty());
}

TYPED_TEST(FilesContractTest, PathAndOpenDirectoryHaveOneIdentity) {
  Files& files = this->impl_.get();
  // The same directory is asked about in two ways, by its absolute path and through the handle
  // opened in SetUp. Equal identities let a caller find out whether a path still names the
  // directory it holds open.
  StatusOr<EntryStatus> byPath = files.statPath(this->scratch_.str());
  ASSERT_TRUE(byPath.ok()) << byPath.status().message();
  StatusOr<EntryStatus> held = this->dir_->status();
  ASSERT_TRUE(held.ok()) << held.status().message();
  EXPECT_EQ(byPath->kind, EntryKind::kDirectory);
  EXPECT_EQ(held->kind, EntryKind::kDirectory);
  EXPECT_EQ(byPath->identity, held->identity);
  EXPECT_EQ(files.statPath((this->scratch_ / "missing").string()).status().code(), kNotFound);
}

// A stamp, once given, is never given again after an entry was added,
// renamed or removed.
TYPED_TEST(FilesContractTest, EntriesStampChangesWithEveryChangeOfEntries) {
  Directory& dir = *this->dir_;
  this->scratch_.write("a", "x");
  // The next stamp given, waiting while the last change is too recent for
  // one; none where the platform gives none.
  const auto nextStamp = [&dir] {
    // Bounds the wait, since a platform that gives no stamps at all would otherwise keep the loop
    // running forever. The steady clock is used so that a change of the system time cannot stretch
    // or cut the limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<DirectoryStamp> stamp = dir.entriesStamp();
    while (!stamp && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      stamp = dir.entriesStamp();
    }
    return stamp;
  };
  // The steps build on each other and must run in this order: the file a written above becomes c,
  // and c is then removed. Together they cover an entry added as a file, renamed, removed and
  // added as a directory.
  const std::function<Status()> changes[] = {
      [&] { return dir.openFile("b", OpenMode::kReadWriteCreate).status(); },
      [&] { return dir.rename("a", "c"); },
      [&] { return dir.remove("c"); },
      [&] { return dir.makeDirectory("d"); },
  };
  for (const auto& change : changes) {
    // Taken anew in each round, so that each change is compared with the state just before it and
    // one that leaves the stamp alone cannot hide behind an earlier one.
    const std::optional<DirectoryStamp> before = nextStamp();
    if (!before) GTEST_SKIP() << "this platform gives no stamps for this directory";
    ASSERT_TRUE(change().ok());
    const std::optional<DirectoryStamp> after = nextStamp();
    // A stamp was given before the change, so the directory supports them and a missing one is now
    // a failure, not a reason to skip.
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
  }
}

// Byte 0 and a byte far past the end of any file.
constexpr uint64_t kLockOffsets[] = {0, uint64_t{1} << 62};

TYPED_TEST(FilesContractTest, LockConflictsBetweenTwoHandlesOfOneProcess) {
  for (const uint64_t offset : kLockOffsets) {
    SCOPED_TRACE(offset);
    // The files are declared before the locks taken on them, so at the end of each round the locks
    // are destroyed first, as FileLock requires. The next offset then starts with no lock held.
    std::unique_ptr<File> first = this->open("r.lock", OpenMode::kReadWriteCreate);
    std::unique_ptr<File> second = this->open("r.lock", OpenMode::kReadWriteCreate);
    ASSERT_TRUE(first && second);

    StatusOr<std::unique_ptr<FileLock>> held = first->tryLock(offset);
    ASSERT_TRUE(held.ok()) << held.status().message();
    StatusOr<std::unique_ptr<FileLock>> refused = second->tryLock(offset);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), kLockViolation);
    // A second attempt through the holder's own handle is no way around it
    // for another handle either.
    EXPECT_EQ(second->tryLock(offset).status().code(), kLockViolation);

    held.value().reset();  // Release on destruction.
    StatusOr<std::unique_ptr<FileLock>> taken = second->tryLock(offset);
    ASSERT_TRUE(taken.ok()) << taken.status().message();
    // The roles are now swapped: the handle that held the lock first is refused while the other
    // one has it.
    EXPECT_EQ(first->tryLock(offset).status().code(), kLockViolation);
  }
}

// The writer lock of a report lies past its end: it keeps other writers out
// and leaves the data readable and writable through every other handle,
// also where locks are mandatory; locks on different bytes are independent.
TYPED_TEST(FilesContractTest, LockPastTheEndLeavesTheDataToOtherHandles) {
  std::unique_ptr<File> holder = this->open("r.jsonl", OpenMode::kReadWriteCreate);
  std::unique_ptr<File> other = this->open("r.jsonl", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(holder && other);
  ASSERT_TRUE(holder->writeAt(0, "first\n").ok());
  // This offset is 2^62, which still fits a signed 64-bit file offset, whose largest value is 2^63
  // - 1. The file is only 6 bytes long at this point, so no read or write of its data touches the
  // locked byte.
  auto far = holder->tryLock(kLockOffsets[1]);
  ASSERT_TRUE(far.ok()) << far.status().message();

  char buf[16] = {};
  StatusOr<size_t> got = other->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(std::string_view(buf, got.value()), "first\n");
  // "first\n" fills bytes 0 to 5, so this write starts right behind it and makes the file longer
  // while the other handle holds its lock.
  EXPECT_TRUE(other->writeAt(6, "second\n").ok());
  auto zero = other->tryLock(0);
  EXPECT_TRUE(zero.ok()) << zero.status().message();
  EXPECT_EQ(other->tryLock(kLockOffsets[1]).status().code(), kLockViolation);
}

// Guards against locks that belong to the process instead of the handle. Classic POSIX record
// locks are dropped as soon as the process closes any descriptor of the file, so an implementation
// built on them would lose the holder's lock when the third handle closes.
TYPED_TEST(FilesContractTest, ClosingAFileWithoutItsLockObjectReleasesNothingEarly) {
  std::unique_ptr<File> holder = this->open("r.lock", OpenMode::kReadWriteCreate);
  std::unique_ptr<File> other = this->open("r.lock", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(holder && other);
  auto lock = holder->tryLock(0);
  ASSERT_TRUE(lock.ok());
  // Opening and closing a third handle must not drop the holder's lock.
  this->open("r.lock", OpenMode::kReadWriteCreate).reset();
  EXPECT_EQ(other->tryLock(0).status().code(), kLockViolation);
  // The lock goes before its file, the order FileLock requires. Only after both are gone must the
  // other handle get the byte.
  lock.value().reset();
  holder.reset();
  EXPECT_TRUE(other->tryLock(0).ok());
}

TYPED_TEST(FilesContractTest, ListingNamesEveryEntryOnce) {
  Directory& dir = *this->dir_;
  auto empty = dir.list();
  ASSERT_TRUE(empty.ok());
  // Even an empty directory has "." and ".." on many systems; neither may appear in the listing.
  EXPECT_TRUE(empty->empty());

  this->scratch_.write("a.jsonl", "");
  this->scratch_.write("b", "");
  ASSERT_TRUE(dir.makeDirectory("c").ok());
  std::vector<std::string> expected{"a.jsonl", "b", "c"};
  if (testing::linksAreVisible(nullptr)) {
    // The target does not exist, so the link shows up only if the listing names entries without
    // looking at what they point to.
    fs::create_symlink("/nowhere", this->scratch_ / "d");
    expected.push_back("d");
  }
  auto names = dir.list();
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, expected);

  // More entries, with long names, than one read of a listing takes.
  for (int i = 0; i < 600; ++i) {
    // Each name has 4 + 1 + 60 + 6 = 71 characters, so the 600 files add 42600 characters of
    // names. A listing that stops after its first read, or repeats entries between reads, no
    // longer matches.
    const std::string name = std::to_string(1000 + i) + "." + std::string(60, 'n') + ".jsonl";
    this->scratch_.write(name, "");
    expected.push_back(name);
  }
  names = dir.list();
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  // The new names start with digits and sort before the letters already in the list, so the
  // expected names need sorting again; list() itself promises no order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*names, expected);
}

TYPED_TEST(FilesContractTest, StatusTellsKindsAndSizes) {
  Directory& dir = *this->dir_;
  this->scratch_.write("file", "12345");
  ASSERT_TRUE(dir.makeDirectory("sub").ok());
  auto file = dir.statNoFollow("file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->kind, EntryKind::kRegular);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(dir.statNoFollow("sub")->kind, EntryKind::kDirectory);
}

TYPED_TEST(FilesContractTest, StatusDoesNotFollowLinks) {
  std::string reason;
  if (!testing::linksAreVisible(&reason)) GTEST_SKIP() << reason;
  Directory& dir = *this->dir_;
  ASSERT_TRUE(dir.makeDirectory("sub").ok());
  fs::create_symlink("sub", this->scratch_ / "link");
  // The link points to a directory, so kDirectory here would mean that it was followed.
  EXPECT_EQ(dir.statNoFollow("link")->kind, EntryKind::kSymlink);
}

TYPED_TEST(FilesContractTest, NamesLeadingOutsideAreRefused) {
  Directory& dir = *this->dir_;
  testing::ScratchDir outside;
  outside.write("secret", "s");
  ASSERT_TRUE(dir.makeDirectory("sub").ok());

  // Names next to the directory that only this test would make (its parent
  // is shared with everything else on the machine).
  const std::string beside = this->scratch_.path().filename().string() + "-beside";
  EXPECT_FALSE(dir.openFile("../" + beside, OpenMode::kReadWriteCreate).ok());
  EXPECT_FALSE(dir.openFile(outside.str() + "/secret", OpenMode::kReadOnly).ok());
  // The first ".." only returns from sub to the directory itself; the second one leaves it.
  // Counterpart to "sub/..", which is accepted at the end of this test.
  EXPECT_FALSE(dir.openDirectory("sub/../..").ok());
  EXPECT_FALSE(dir.statNoFollow("..").ok());
  EXPECT_FALSE(dir.makeDirectory("..").ok());
  EXPECT_FALSE(dir.rename("sub", "../" + beside + "-sub").ok());
  EXPECT_FALSE(dir.remove("../" + this->scratch_.path().filename().string() + "/x").ok());
  // An error alone is not enough: a refused call must also have had no effect, so the disk is
  // checked for changed or newly made entries outside the directory.
  EXPECT_EQ(outside.read("secret"), "s");
  EXPECT_FALSE(fs::exists(this->scratch_.path().parent_path() / beside));
  EXPECT_FALSE(fs::exists(this->scratch_.path().parent_path() / (beside + "-sub")));

  // Inside the directory, ".." that stays beneath is fine.
  EXPECT_TRUE(dir.openDirectory("sub/..").ok());
}

TYPED_TEST(FilesContractTest, LinksLeadingOutsideAreRefused) {
  std::string reason;
  if (!testing::linksAreVisible(&reason)) GTEST_SKIP() << reason;
  Directory& dir = *this->dir_;
  testing::ScratchDir outside;
  outside.write("secret", "s");
  fs::create_symlink(outside.path(), this->scratch_ / "out");
  fs::create_symlink(outside / "secret", this->scratch_ / "secret-link");
  ASSERT_TRUE(dir.makeDirectory("sub").ok());

  // Covers a link in the middle of a name, as in out/secret, and one at its end, as in secret-link
  // and out. An implementation that checks only the last component would let the first kind
  // through.
  EXPECT_FALSE(dir.openFile("out/secret", OpenMode::kReadOnly).ok());
  EXPECT_FALSE(dir.openFile("secret-link", OpenMode::kReadWriteCreate).ok());
  EXPECT_FALSE(dir.openDirectory("out").ok());
  EXPECT_FALSE(dir.statNoFollow("out/secret").ok());
  EXPECT_FALSE(dir.makeDirectory("out/new").ok());
  EXPECT_FALSE(dir.remove("out/secret").ok());
  EXPECT_FALSE(dir.rename("sub", "out/sub").ok());
  EXPECT_EQ(outside.read("secret"), "s");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "sub"));
}

TYPED_TEST(FilesContractTest, FileReadsWritesTruncatesAndSyncs) {
  std::unique_ptr<File> file = this->open("r.jsonl", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeAt(0, "hello\n").ok());
  ASSERT_TRUE(file->writeAt(6, "world\n").ok());
  ASSERT_TRUE(file->sync().ok());
  char buf[64];
  // Writes leave the read position alone, so this first seek starts from a position already at the
  // start and must work there too.
  ASSERT_TRUE(file->seekToStart().ok());
  auto got = file->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string_view(buf, *got), "hello\nworld\n");
  // The read before took all 12 bytes, so this one is at the end of the file, which is reported as
  // success with a count of 0 and not as an error.
  EXPECT_EQ(*file->read(buf, sizeof buf), 0u);
  // Back to the start after reading, and again without reading in between.
  ASSERT_TRUE(file->seekToStart().ok());
  ASSERT_TRUE(file->seekToStart().ok());
  got = file->read(buf, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string_view(buf, *got), "hello");
  ASSERT_TRUE(file->seekToStart().ok());
  got = file->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string_view(buf, *got), "hello\nworld\n");

  ASSERT_TRUE(file->truncate(6).ok());
  EXPECT_EQ(file->status()->size, 6u);
  EXPECT_EQ(this->scratch_.read("r.jsonl"), "hello\n");

  // Opening again neither truncates nor appends.
  std::unique_ptr<File> again = this->open("r.jsonl", OpenMode::kReadWriteCreate);
  // One byte is replaced in place, which turns "hello\n" into "Jello\n". Truncating on open would
  // leave "J", and append mode would give "hello\nJ".
  ASSERT_TRUE(again && again->writeAt(0, "J").ok());
  EXPECT_EQ(this->scratch_.read("r.jsonl"), "Jello\n");
}

TYPED_TEST(FilesContractTest, RenameMovesButNeverReplaces) {
  Directory& dir = *this->dir_;
  this->scratch_.write("a", "A");
  this->scratch_.write("b", "B");
  // POSIX rename() silently replaces an existing target, so an implementation cannot simply
  // forward to it. The later rename of a to c also shows that the refused call left a where it
  // was.
  const Status replaced = dir.rename("a", "b");
  EXPECT_FALSE(replaced.ok());
  EXPECT_EQ(this->scratch_.read("b"), "B");
  ASSERT_TRUE(dir.rename("a", "c").ok());
  EXPECT_EQ(this->scratch_.read("c"), "A");
  EXPECT_EQ(dir.statNoFollow("a").status().code(), kNotFound);
  EXPECT_TRUE(dir.sync().ok());
}

TYPED_TEST(FilesContractTest, RemoveDeletesAFileButNotADirectory) {
  Directory& dir = *this->dir_;
  this->scratch_.write("file", "f");
  ASSERT_TRUE(dir.makeDirectory("sub").ok());
  ASSERT_TRUE(dir.remove("file").ok());
  EXPECT_EQ(dir.statNoFollow("file").status().code(), kNotFound);
  // Only the refusal is checked, not its code. The directory is empty, so the call cannot have
  // failed merely because of something inside it.
  EXPECT_FALSE(dir.remove("sub").ok());
  EXPECT_EQ(dir.statNoFollow("sub")->kind, EntryKind::kDirectory);
}

TYPED_TEST(FilesContractTest, RemoveDeletesALinkNotItsTarget) {
  std::string reason;
  if (!testing::linksAreVisible(&reason)) GTEST_SKIP() << reason;
  Directory& dir = *this->dir_;
  this->scratch_.write("target", "t");
  fs::create_symlink("target", this->scratch_ / "link");
  ASSERT_TRUE(dir.remove("link").ok());
  EXPECT_EQ(this->scratch_.read("target"), "t");
  EXPECT_TRUE(dir.sync().ok());
}

TYPED_TEST(FilesContractTest, IdentityAndLinksTellFilesApart) {
  Directory& dir = *this->dir_;
  std::unique_ptr<File> a = this->open("a", OpenMode::kReadWriteCreate);
  std::unique_ptr<File> b = this->open("b", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(a && b);
  const StatusOr<EntryStatus> held = a->status();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->links, 1u);
  // Looking the file up by name and asking its open handle must give one identity, which is how a
  // caller can tell whether a name still leads to the file it has open.
  EXPECT_EQ(dir.statNoFollow("a")->identity, held->identity);
  EXPECT_NE(b->status()->identity, held->identity);
  // A new file at the old name is another file; the handle keeps the old one,
  // now without a name.
  if (testing::runningUnderWine()) {
    GTEST_SKIP() << "Wine: a name removed while a handle is open stays until the handle closes "
                    "(no POSIX-semantics delete)";
  }
  ASSERT_TRUE(dir.remove("a").ok());
  std::unique_ptr<File> again = this->open("a", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(again);
  // The handle keeps the old file in existence, so the two files exist at the same time and must
  // differ. Had it been closed first, the file system could have given the old file's number to
  // the new one.
  EXPECT_NE(dir.statNoFollow("a")->identity, held->identity);
  EXPECT_EQ(a->status()->identity, held->identity);
  EXPECT_EQ(a->status()->links, 0u);
}

// sameName answers as the file system does: two names are the same when
// the second opens the file made under the first.
TYPED_TEST(FilesContractTest, SameNameIsTheFileSystemsOwnAnswer) {
  Directory& dir = *this->dir_;
  // The table holds no expected answers, because they depend on the file system; the loop finds
  // them out. The literal with the Kelvin sign is split because a hex escape takes in every hex
  // digit that follows, and the e of "eys" is one.
  static const struct {
    const char* made;
    const char* asked;
  } kCases[] = {
      {"plain", "plain"},
      {"UPPER", "upper"},
      {"MiXeD.jsonl", "mIxEd.JSONL"},
      {"keys",
       "\xE2\x84\xAA"
       "eys"},  // the Kelvin sign for k
      {"sharp\xC3\x9F", "SHARPSS"},
      {"caf\xC3\xA9", "CAF\xC3\x89"},
      {"plain", "plain2"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    // A directory of its own for each pair, so that no other file answers.
    const std::string sub = "case" + std::to_string(n++);
    ASSERT_TRUE(dir.makeDirectory(sub).ok());
    std::unique_ptr<File> made = this->open(sub + "/" + c.made, OpenMode::kReadWriteCreate);
    ASSERT_TRUE(made);
    // Read-only, so that a name that does not match is reported as missing; opening with
    // kReadWriteCreate would make a second file under it.
    StatusOr<std::unique_ptr<File>> asked = dir.openFile(sub + "/" + c.asked, OpenMode::kReadOnly);
    // Only kNotFound counts as the answer "not the same name". Any other error says nothing about
    // names and ends the test.
    ASSERT_TRUE(asked.ok() || asked.status().code() == kNotFound) << asked.status().message();
    const bool same = asked.ok() && asked.value()->status()->identity == made->status()->identity;
    // Asked in both orders, since the answer must not depend on which name comes first.
    EXPECT_EQ(dir.sameName(c.made, c.asked), same) << c.made << " " << c.asked;
    EXPECT_EQ(dir.sameName(c.asked, c.made), same) << c.asked << " " << c.made;
  }
  // The loop only ties sameName to the file system. These two checks fix answers outright: names
  // differing in case are never the same where case counts, and the Kelvin sign is never a k.
  EXPECT_FALSE(dir.sameName("UPPER", "upper") && testing::namesAreCaseSensitive());
  EXPECT_FALSE(dir.sameName("keys",
                            "\xE2\x84\xAA"
                            "eys"));
}

TYPED_TEST(FilesContractTest, OnlyPlainFilesAreOpened) {
  Directory& dir = *this->dir_;
  testing::ScratchDir outside;
  outside.write("notes", "n");
  // A hard link cannot cross file systems; this one works because both scratch directories are
  // made under the same temporary directory.
  fs::create_hard_link(outside / "notes", this->scratch_ / "linked");
  ASSERT_TRUE(dir.makeDirectory("sub").ok());
#ifndef _WIN32
  // Opening a FIFO with no writer would wait forever without care.
  ASSERT_EQ(::mkfifo((this->scratch_ / "fifo").c_str(), 0600), 0);
#endif
  for (const char* name : {"linked", "sub", "fifo"}) {
    // Skips the FIFO on Windows, where none is made. symlink_status looks at the entry itself and
    // does not open it, so the check cannot block.
    if (!fs::exists(fs::symlink_status(this->scratch_ / name))) continue;
    for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWriteCreate}) {
      StatusOr<std::unique_ptr<File>> file = dir.openFile(name, mode);
      ASSERT_FALSE(file.ok()) << name;
      // For a directory any refusal will do, as the platform may report its own error before the
      // kind of file is looked at.
      if (std::string_view(name) != "sub") {
        EXPECT_EQ(file.status().code(), kNotPlainFile) << name;
      }
    }
  }
  EXPECT_EQ(outside.read("notes"), "n");
}

TYPED_TEST(FilesContractTest, NamesLeadingOutsideAreNotBeneath) {
  Directory& dir = *this->dir_;
  // Comes before the check for links, so that the code for ".." is tested even where the rest is
  // skipped.
  EXPECT_EQ(dir.openDirectory("..").status().code(), kNotBeneath);
  std::string reason;
  if (!testing::linksAreVisible(&reason)) GTEST_SKIP() << reason;
  testing::ScratchDir outside;
  outside.write("secret", "s");
  // Windows keeps links to directories apart from links to files, so the kind is stated here; on
  // POSIX the two are the same.
  fs::create_directory_symlink(outside.path(), this->scratch_ / "out");
  EXPECT_EQ(dir.openDirectory("out").status().code(), kNotBeneath);
  // The earlier tests on leaving the directory ask only for a failure; here the code counts, since
  // it lets a caller tell a name that leads outside from one that is missing.
  EXPECT_EQ(dir.openFile("out/secret", OpenMode::kReadOnly).status().code(), kNotBeneath);
  EXPECT_EQ(dir.statNoFollow("out/secret").status().code(), kNotBeneath);
}

}  // namespace
}  // namespace tarvix::platform
