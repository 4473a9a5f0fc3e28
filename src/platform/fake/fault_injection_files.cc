/*
 * Wraps another file system and decides, for the operations it tracks, whether to pass a call on
 * or fail it. Directories and files opened through it are wrapped too, and ask the owning object,
 * which holds the rules, counters and callbacks under one mutex. shouldFail counts the call,
 * applies the rules, then runs the test's callback if the call will proceed. The wrappers keep a
 * reference to the owner, which must outlive them.
 */
#include "platform/fake/fault_injection_files.h"

#include <algorithm>
#include <utility>

namespace tarvix::platform {
namespace {

Status injected() { return Status::error(std::string(kInjectedFault)); }

// Rules match path_ as it was given to openFile, so files opened under the same string from
// different directories meet the same rules.
class FaultFile final : public File {
 public:
  FaultFile(FaultInjectionFiles& owner, std::unique_ptr<File> base, std::string path)
      : owner_(owner), base_(std::move(base)), path_(std::move(path)) {}

  Status seekToStart() override { return base_->seekToStart(); }

  StatusOr<size_t> read(char* buf, size_t n) override {
    if (owner_.shouldFail(FileOp::kRead, path_)) return injected();
    return base_->read(buf, n);
  }

  StatusOr<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    if (owner_.shouldFail(FileOp::kRead, path_)) return injected();
    return base_->readAt(offset, buf, n);
  }

  Status writeAt(uint64_t offset, std::string_view data) override {
    if (owner_.shouldFail(FileOp::kWrite, path_)) return injected();
    // The budget is shared by all files. With 10 bytes left, a write of 6 passes and leaves 4; the
    // next write of 6 stores its first 4 bytes and then fails, as a torn write would.
    const size_t allowed = owner_.allowWrite(data.size());
    if (allowed > 0) {
      Status s = base_->writeAt(offset, data.substr(0, allowed));
      if (!s.ok()) return s;
    }
    if (allowed < data.size()) return injected();
    return Status();
  }

  Status truncate(uint64_t length) override {
    if (owner_.shouldFail(FileOp::kTruncate, path_)) return injected();
    return base_->truncate(length);
  }

  Status sync() override {
    if (owner_.shouldFail(FileOp::kFileSync, path_)) return injected();
    return base_->sync();
  }

  StatusOr<EntryStatus> status() override {
    if (owner_.shouldFail(FileOp::kFileStatus, path_)) return injected();
    return base_->status();
  }

  StatusOr<std::unique_ptr<FileLock>> tryLock(uint64_t offset) override {
    if (owner_.shouldFail(FileOp::kLock, path_)) {
      // Carries kLockViolation, unlike the plain injected failures, and returns before either lock
      // callback.
      return Status::error(std::string(kInjectedFault), kLockViolation);
    }
    StatusOr<std::unique_ptr<FileLock>> lock = base_->tryLock(offset);
    // Both callbacks run while this function still holds the granted lock, the granted one first.
    if (lock.ok()) owner_.lockGranted();
    owner_.lockAttempted(path_, lock.ok());
    return lock;
  }

 private:
  FaultInjectionFiles& owner_;
  std::unique_ptr<File> base_;
  std::string path_;
};

class FaultDirectory final : public Directory {
 public:
  FaultDirectory(FaultInjectionFiles& owner, std::unique_ptr<Directory> base)
      : owner_(owner), base_(std::move(base)) {}

  Status makeDirectory(std::string_view path) override {
    if (owner_.shouldFail(FileOp::kMakeDirectory, path)) return injected();
    return base_->makeDirectory(path);
  }

  StatusOr<EntryStatus> statNoFollow(std::string_view path) override {
    if (owner_.shouldFail(FileOp::kStatNoFollow, path)) return injected();
    return base_->statNoFollow(path);
  }

  StatusOr<std::unique_ptr<Directory>> openDirectory(std::string_view path) override {
    if (owner_.shouldFail(FileOp::kOpenDirectory, path)) return injected();
    StatusOr<std::unique_ptr<Directory>> dir = base_->openDirectory(path);
    if (!dir.ok()) return dir.status();
    // Wrapped again so that operations in subdirectories meet the same rules and counters.
    return std::unique_ptr<Directory>(new FaultDirectory(owner_, std::move(dir).value()));
  }

  StatusOr<std::unique_ptr<File>> openFile(std::string_view path, OpenMode mode) override {
    // The one operation that passes its open mode for rules to match on.
    if (owner_.shouldFail(FileOp::kOpenFile, path, mode)) return injected();
    StatusOr<std::unique_ptr<File>> file = base_->openFile(path, mode);
    if (!file.ok()) return file.status();
    return std::unique_ptr<File>(new FaultFile(owner_, std::move(file).value(), std::string(path)));
  }

  StatusOr<std::vector<std::string>> list() override {
    // No path is passed in, so rules for listing and directory sync match "." instead.
    if (owner_.shouldFail(FileOp::kList, ".")) return injected();
    return base_->list();
  }

  Status rename(std::string_view from, std::string_view to) override {
    // Matched by the source path, not the target. Rename and remove report the code set with
    // setFailureCode; the other operations ignore it.
    if (owner_.shouldFail(FileOp::kRename, from)) return owner_.injectedFailure(FileOp::kRename);
    return base_->rename(from, to);
  }

  Status remove(std::string_view path) override {
    if (owner_.shouldFail(FileOp::kRemove, path)) return owner_.injectedFailure(FileOp::kRemove);
    return base_->remove(path);
  }

  Status sync() override {
    if (owner_.shouldFail(FileOp::kDirectorySync, ".")) return injected();
    return base_->sync();
  }

  // This, entriesStamp and sameName are neither counted nor failed, even after a simulated crash.
  StatusOr<EntryStatus> status() override { return base_->status(); }

  std::optional<DirectoryStamp> entriesStamp() override { return base_->entriesStamp(); }

  bool sameName(std::string_view a, std::string_view b) override { return base_->sameName(a, b); }

 private:
  FaultInjectionFiles& owner_;
  std::unique_ptr<Directory> base_;
};

size_t index(FileOp op) { return static_cast<size_t>(op); }

}  // namespace

FaultInjectionFiles::FaultInjectionFiles(Files& base) : base_(base) {}
FaultInjectionFiles::~FaultInjectionFiles() = default;

void FaultInjectionFiles::fail(FileOp op) {
  MutexLock lock(mu_);
  failing_[index(op)] = true;
}

// Holds one path per operation; a second call replaces the first.
void FaultInjectionFiles::failPath(FileOp op, std::string path) {
  MutexLock lock(mu_);
  failingPath_[index(op)] = std::move(path);
}

// Counts matching calls from the moment the rule is added, not from the start as calls() does. The
// first match is number 1, so an nth of 0 never fires.
void FaultInjectionFiles::failNth(CallKind kind, int nth) {
  MutexLock lock(mu_);
  nth_.push_back(NthCall{std::move(kind), nth, 0, false});
}

// The nth call is not failed by this rule; from the next one on, every tracked operation fails
// until heal().
void FaultInjectionFiles::crashAfterNth(CallKind kind, int nth) {
  MutexLock lock(mu_);
  nth_.push_back(NthCall{std::move(kind), nth, 0, true});
}

void FaultInjectionFiles::cutWritesAfter(size_t bytes) {
  MutexLock lock(mu_);
  writeBudget_ = bytes;
}

// Clears rules, codes, budget and crash state, but keeps the call counts, callbacks, folder and
// clock override.
void FaultInjectionFiles::heal() {
  MutexLock lock(mu_);
  failing_.fill(false);
  for (auto& path : failingPath_) path.reset();
  writeBudget_.reset();
  nth_.clear();
  crashed_ = false;
  codes_.fill(0);
}

void FaultInjectionFiles::setFailureCode(FileOp op, int code) {
  MutexLock lock(mu_);
  codes_[index(op)] = code;
}

Status FaultInjectionFiles::injectedFailure(FileOp op) const {
  MutexLock lock(mu_);
  return Status::error(std::string(kInjectedFault), codes_[index(op)]);
}

int FaultInjectionFiles::calls(FileOp op) const {
  MutexLock lock(mu_);
  return calls_[index(op)];
}

void FaultInjectionFiles::onLockGranted(std::function<void()> fn) {
  MutexLock lock(mu_);
  onLock_ = std::move(fn);
}

void FaultInjectionFiles::onLockAttempt(std::function<void(std::string_view, bool)> fn) {
  MutexLock lock(mu_);
  onAttempt_ = std::move(fn);
}

void FaultInjectionFiles::beforeCall(FileOp op, std::function<void(std::string_view)> fn) {
  MutexLock lock(mu_);
  before_[index(op)] = std::move(fn);
}

void FaultInjectionFiles::setLocalDataFolder(std::optional<std::string> folder) {
  MutexLock lock(mu_);
  folder_ = std::move(folder);
}

void FaultInjectionFiles::setNow(std::optional<FileTime> now) {
  MutexLock lock(mu_);
  now_ = now;
}

std::string FaultInjectionFiles::localDataFolder() {
  {
    MutexLock lock(mu_);
    if (folder_) return *folder_;
  }
  return base_.localDataFolder();
}

bool FaultInjectionFiles::isAbsolutePath(std::string_view path) {
  return base_.isAbsolutePath(path);
}

StatusOr<std::unique_ptr<Directory>> FaultInjectionFiles::openDirectory(
    const std::string& absolutePath) {
  if (shouldFail(FileOp::kOpenDirectory, absolutePath)) return injected();
  StatusOr<std::unique_ptr<Directory>> dir = base_.openDirectory(absolutePath);
  if (!dir.ok()) return dir.status();
  return std::unique_ptr<Directory>(new FaultDirectory(*this, std::move(dir).value()));
}

// Counted and failed as kStatNoFollow, together with the directories' statNoFollow.
StatusOr<EntryStatus> FaultInjectionFiles::statPath(const std::string& absolutePath) {
  if (shouldFail(FileOp::kStatNoFollow, absolutePath)) return injected();
  return base_.statPath(absolutePath);
}

bool FaultInjectionFiles::openDirectoriesPinNames() { return base_.openDirectoriesPinNames(); }

FileTime FaultInjectionFiles::now() {
  {
    MutexLock lock(mu_);
    if (now_) return *now_;
  }
  return base_.now();
}

bool FaultInjectionFiles::shouldFail(FileOp op, std::string_view path,
                                     std::optional<OpenMode> mode) {
  std::function<void(std::string_view)> before;
  {
    MutexLock lock(mu_);
    if (decideFailure(op, path, mode)) return true;
    // Copied under the lock and called after its release, so a callback may change the rules or
    // replace itself without deadlock.
    before = before_[index(op)];
  }
  if (before) before(path);
  return false;
}

bool FaultInjectionFiles::decideFailure(FileOp op, std::string_view path,
                                        std::optional<OpenMode> mode) {
  // Counted before any decision, so calls() includes the failed ones.
  ++calls_[index(op)];
  // Returning here also means that nth rules stop advancing after a crash.
  if (crashed_) return true;
  bool fails = false;
  for (NthCall& rule : nth_) {
    const CallKind& kind = rule.kind;
    if (kind.op != op || (kind.path && *kind.path != path) || (kind.mode && kind.mode != mode)) {
      continue;
    }
    // For nth = 2 the first matching call makes seen 1 and passes, the second fires, and the third
    // passes again. The loop doesn't stop at a hit, so other rules also count this call.
    if (++rule.seen != rule.nth) continue;
    if (rule.crash) {
      crashed_ = true;  // from the next call on
    } else {
      fails = true;
    }
  }
  if (fails || failing_[index(op)]) return true;
  // Compared as plain text, so another spelling of the same path doesn't match.
  const std::optional<std::string>& only = failingPath_[index(op)];
  return only.has_value() && *only == path;
}

size_t FaultInjectionFiles::allowWrite(size_t size) {
  MutexLock lock(mu_);
  if (!writeBudget_) return size;
  // A spent budget stays at 0 and keeps failing non-empty writes; it doesn't turn into no limit.
  const size_t allowed = std::min(size, *writeBudget_);
  *writeBudget_ -= allowed;
  return allowed;
}

void FaultInjectionFiles::lockAttempted(std::string_view path, bool granted) {
  std::function<void(std::string_view, bool)> fn;
  {
    MutexLock lock(mu_);
    // This callback also hears of locks the base refused, whereas lockGranted runs just for
    // successes.
    fn = onAttempt_;
  }
  if (fn) fn(path, granted);
}

void FaultInjectionFiles::lockGranted() {
  std::function<void()> fn;
  {
    MutexLock lock(mu_);
    fn = onLock_;
  }
  if (fn) fn();
}

}  // namespace tarvix::platform
