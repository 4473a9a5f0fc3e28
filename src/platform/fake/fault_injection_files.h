// A Files wrapper for tests: passes every call to another Files and can make
// chosen operations fail (every call, the calls on one path, or only the Nth
// call of a kind), crash the process after a chosen call, cut writes short,
// fix the data folder and the clock, and count calls.
//
// Safe for concurrent use: faults may be set while other threads use the
// wrapped objects.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/files.h"

namespace tarvix::platform {

inline constexpr std::string_view kInjectedFault = "injected fault";

enum class FileOp {
  kMakeDirectory,
  kStatNoFollow,
  kOpenDirectory,
  kOpenFile,
  kList,
  kRename,
  kRemove,
  kDirectorySync,
  kRead,
  kWrite,
  kTruncate,
  kFileSync,
  kFileStatus,
  kLock,
  kCount,
};

// A kind of call: calls of `op`, only those on `path` when it is set, and for
// kOpenFile only those with `mode` when it is set. Paths are the names given
// to the Directory (or the absolute path for Files::openDirectory and, as
// kStatNoFollow, Files::statPath; "." for
// kList and kDirectorySync; for the File operations the name it was opened
// with).
struct CallKind {
  FileOp op;
  std::optional<std::string> path;
  std::optional<OpenMode> mode;
};

class FaultInjectionFiles final : public Files {
 public:
  // `base` must outlive this object and every object made through it.
  explicit FaultInjectionFiles(Files& base);
  ~FaultInjectionFiles() override;

  // Makes every later call of `op` fail with "injected fault" (code 0; for
  // kLock the code is kLockViolation, as when another handle holds it).
  void fail(FileOp op);
  // Gives the injected failures of `op` the result `code` instead of 0
  // (such as kSharingViolation for a rename a reader refuses). heal() resets
  // it.
  void setFailureCode(FileOp op, int code);
  // Makes only calls of `op` whose path equals `path` fail.
  void failPath(FileOp op, std::string path);
  // Makes the `nth` call of `kind` from now on fail (1: the next one), once;
  // the calls before and after it go through. Several may be set at once.
  // REQUIRES: nth >= 1.
  void failNth(CallKind kind, int nth);
  // Lets the `nth` call of `kind` from now on go through, then fails every
  // later call of every kind, as if the process had died right after it.
  // What was done before stays on disk; heal() brings the process back.
  // REQUIRES: nth >= 1.
  void crashAfterNth(CallKind kind, int nth);
  // Writes at most `bytes` more bytes in total, then fails every write: a
  // crash in the middle of a write.
  void cutWritesAfter(size_t bytes);
  // Clears every fault.
  void heal();
  // Calls of `op` made so far, failed ones included.
  int calls(FileOp op) const;
  // Runs after every lock granted through this wrapper, lock held.
  void onLockGranted(std::function<void()> fn);
  // Runs after every lock attempt passed through, with the path of the file
  // and whether the lock was granted.
  void onLockAttempt(std::function<void(std::string_view path, bool granted)> fn);
  // Runs before every call of `op` that is passed through (not failed),
  // with its path, on the calling thread.
  void beforeCall(FileOp op, std::function<void(std::string_view path)> fn);

  void setLocalDataFolder(std::optional<std::string> folder);
  void setNow(std::optional<FileTime> now);

  std::string localDataFolder() override;
  bool isAbsolutePath(std::string_view path) override;
  StatusOr<std::unique_ptr<Directory>> openDirectory(const std::string& absolutePath) override;
  StatusOr<EntryStatus> statPath(const std::string& absolutePath) override;
  bool openDirectoriesPinNames() override;
  FileTime now() override;

  // For the wrapped objects: counts the call and answers whether it fails.
  // `mode` is given for kOpenFile only.
  bool shouldFail(FileOp op, std::string_view path, std::optional<OpenMode> mode = std::nullopt);
  // The failure injected into a call of `op`.
  Status injectedFailure(FileOp op) const;
  // Bytes of a write of `size` that may go through; size when no cut is set.
  size_t allowWrite(size_t size);
  void lockGranted();
  void lockAttempted(std::string_view path, bool granted);

 private:
  bool decideFailure(FileOp op, std::string_view path, std::optional<OpenMode> mode) REQUIRES(mu_);

  // A fault on the `nth` call of `kind`: it fails that call, or with `crash`
  // every call after it.
  struct NthCall {
    CallKind kind;
    int nth = 0;
    int seen = 0;
    bool crash = false;
  };

  Files& base_;
  mutable Mutex mu_;
  std::array<bool, static_cast<size_t>(FileOp::kCount)> failing_ GUARDED_BY(mu_){};
  std::array<std::optional<std::string>, static_cast<size_t>(FileOp::kCount)> failingPath_
      GUARDED_BY(mu_);
  std::array<int, static_cast<size_t>(FileOp::kCount)> calls_ GUARDED_BY(mu_){};
  std::array<int, static_cast<size_t>(FileOp::kCount)> codes_ GUARDED_BY(mu_){};
  std::vector<NthCall> nth_ GUARDED_BY(mu_);
  bool crashed_ GUARDED_BY(mu_) = false;
  std::optional<size_t> writeBudget_ GUARDED_BY(mu_);
  std::function<void()> onLock_ GUARDED_BY(mu_);
  std::function<void(std::string_view, bool)> onAttempt_ GUARDED_BY(mu_);
  std::array<std::function<void(std::string_view)>, static_cast<size_t>(FileOp::kCount)> before_
      GUARDED_BY(mu_);
  std::optional<std::string> folder_ GUARDED_BY(mu_);
  std::optional<FileTime> now_ GUARDED_BY(mu_);
};

}  // namespace tarvix::platform
