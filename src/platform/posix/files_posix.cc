// The file facility on Linux. Names below an open directory are resolved
// with openat2 and RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; operations that
// take no resolve flags (mkdirat, fstatat, renameat2, unlinkat) act on a
// single final name inside a parent resolved that way. The report lock is an
// open-file-description lock, which conflicts between any two open handles.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"
#include "platform/posix/fd.h"
#include "platform/posix/posix_error.h"

namespace tarvix::platform {
namespace {

// How often a resolution that a concurrent rename disturbed is tried again
// before it is given up.
constexpr int kRaceRetries = 16;

// openat2 beneath `dirfd`. The kernel answers EAGAIN when a rename or mount
// raced the walk and it could not ensure the result stays beneath; the walk
// is tried again a bounded number of times, then EAGAIN stays in errno.
int openBeneath(int dirfd, const std::string& path, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int raced = 0;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && ++raced < kRaceRetries) continue;
    return -1;
  }
}

// The error of a failed openBeneath: leading outside the directory (EXDEV)
// and a resolution that raced renames every time (EAGAIN) are kNotBeneath.
Status beneathError(int err, std::string_view path) {
  Status failure = posixError(err, path);
  if (err == EXDEV || err == EAGAIN) return Status::error(failure.message(), kNotBeneath);
  return failure;
}

int64_t nanoseconds(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// File systems that set a directory's change and modification times from
// the kernel's clock, to the nanosecond, whenever one of its entries is
// added, removed or renamed, and that no other machine changes behind this
// one's back (unlike a network file system, whose times may be cached).
bool keepsEntryTimes(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // Also ext2 and ext3.
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

FileTime toFileTime(const struct timespec& ts) {
  return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

EntryStatus toEntryStatus(const struct stat& st) {
  EntryStatus out;
  if (S_ISDIR(st.st_mode)) {
    out.kind = EntryKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    out.kind = EntryKind::kRegular;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = EntryKind::kSymlink;
  } else {
    out.kind = EntryKind::kOther;
  }
  out.modified = toFileTime(st.st_mtim);
  out.size = static_cast<uint64_t>(st.st_size);
  out.links = static_cast<uint64_t>(st.st_nlink);
  out.identity.device = static_cast<uint64_t>(st.st_dev);
  out.identity.index = static_cast<uint64_t>(st.st_ino);
  return out;
}

// The parent of a path's final name, resolved beneath a directory, and the
// final name itself.
struct Parent {
  UniqueFd owned;  // Empty when the parent is the directory itself.
  int fd = -1;
  std::string leaf;
};

StatusOr<Parent> resolveParent(int dirfd, std::string_view path) {
  Parent p;
  const size_t slash = path.rfind('/');
  p.leaf = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (p.leaf.empty() || p.leaf == "." || p.leaf == "..") {
    return beneathError(EXDEV, path);
  }
  if (slash == std::string_view::npos) {
    p.fd = dirfd;
    return p;
  }
  const int fd = openBeneath(dirfd, std::string(path.substr(0, slash)), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return beneathError(errno, path);
  p.owned = UniqueFd(fd);
  p.fd = fd;
  return p;
}

class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, uint64_t offset) : fd_(fd), offset_(offset) {}
  ~PosixFileLock() override {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset_);
    fl.l_len = 1;
    ::fcntl(fd_, F_OFD_SETLK, &fl);  // The result is of no use to anyone.
  }

 private:
  int fd_;  // Not owned.
  uint64_t offset_;
};

class PosixFile final : public File {
 public:
  PosixFile(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Status seekToStart() override {
    // A new descriptor is at the start, and only read moves it.
    if (atStart_) return Status();
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return posixError(errno, name_);
    atStart_ = true;
    return Status();
  }

  StatusOr<size_t> read(char* buf, size_t n) override {
    atStart_ = false;
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return posixError(errno, name_);
    }
  }

  StatusOr<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return posixError(errno, name_);
    }
  }

  Status writeAt(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t put = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
      if (put < 0) {
        if (errno == EINTR) continue;
        return posixError(errno, name_);
      }
      data.remove_prefix(static_cast<size_t>(put));
      offset += static_cast<uint64_t>(put);
    }
    return Status();
  }

  Status truncate(uint64_t length) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) < 0) return posixError(errno, name_);
    return Status();
  }

  Status sync() override {
    if (::fdatasync(fd_.get()) < 0) return posixError(errno, name_);
    return Status();
  }

  StatusOr<EntryStatus> status() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) < 0) return posixError(errno, name_);
    return toEntryStatus(st);
  }

  StatusOr<std::unique_ptr<FileLock>> tryLock(uint64_t offset) override {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    if (::fcntl(fd_.get(), F_OFD_SETLK, &fl) < 0) {
      const int error = errno;
      Status failure = posixError(error, name_);
      if (error == EAGAIN || error == EACCES) {
        return Status::error(failure.message(), kLockViolation);
      }
      return failure;
    }
    return std::unique_ptr<FileLock>(new PosixFileLock(fd_.get(), offset));
  }

 private:
  UniqueFd fd_;
  std::string name_;
  bool atStart_ = true;  // The file position is known to be 0.
};

class PosixDirectory final : public Directory {
 public:
  explicit PosixDirectory(UniqueFd fd) : fd_(std::move(fd)) {}

  Status makeDirectory(std::string_view path) override {
    StatusOr<Parent> parent = resolveParent(fd_.get(), path);
    if (!parent.ok()) return parent.status();
    if (::mkdirat(parent->fd, parent->leaf.c_str(), 0700) < 0) {
      return posixError(errno, path);
    }
    return Status();
  }

  StatusOr<EntryStatus> statNoFollow(std::string_view path) override {
    StatusOr<Parent> parent = resolveParent(fd_.get(), path);
    if (!parent.ok()) return parent.status();
    struct stat st {};
    if (::fstatat(parent->fd, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      return posixError(errno, path);
    }
    return toEntryStatus(st);
  }

  StatusOr<std::unique_ptr<Directory>> openDirectory(std::string_view path) override {
    const int fd = openBeneath(fd_.get(), std::string(path), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return beneathError(errno, path);
    return std::unique_ptr<Directory>(new PosixDirectory(UniqueFd(fd)));
  }

  StatusOr<std::unique_ptr<File>> openFile(std::string_view path, OpenMode mode) override {
    // O_NONBLOCK: opening a FIFO or a device must not wait. It stays set; on
    // a regular file it changes nothing.
    const uint64_t flags = (mode == OpenMode::kReadOnly ? O_RDONLY : (O_RDWR | O_CREAT)) |
                           O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(openBeneath(fd_.get(), std::string(path), flags, 0600));
    if (!fd.valid()) return beneathError(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return posixError(errno, path);
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
      return Status::error(std::string(path) + ": not a plain file", kNotPlainFile);
    }
    return std::unique_ptr<File>(new PosixFile(std::move(fd), std::string(path)));
  }

  StatusOr<std::vector<std::string>> list() override {
    // A new descriptor lists from the first entry. The entries are read with
    // getdents64 itself: a DIR stream would cost three more system calls
    // (fstat and two fcntl) to set up.
    const UniqueFd dir(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return posixError(errno, ".");
    std::vector<std::string> names;
    alignas(struct dirent64) char buf[16384];
    for (;;) {
      const ssize_t got = ::getdents64(dir.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return posixError(errno, ".");
      if (got == 0) return names;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        at += entry->d_reclen;
      }
    }
  }

  Status rename(std::string_view from, std::string_view to) override {
    StatusOr<Parent> source = resolveParent(fd_.get(), from);
    if (!source.ok()) return source.status();
    StatusOr<Parent> target = resolveParent(fd_.get(), to);
    if (!target.ok()) return target.status();
    int rc = ::renameat2(source->fd, source->leaf.c_str(), target->fd, target->leaf.c_str(),
                         RENAME_NOREPLACE);
    if (rc < 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: keep the no-replace promise
      // as far as a check before the move can.
      struct stat st {};
      if (::fstatat(target->fd, target->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return posixError(EEXIST, to);
      }
      rc = ::renameat(source->fd, source->leaf.c_str(), target->fd, target->leaf.c_str());
    }
    if (rc < 0) return posixError(errno, from);
    return Status();
  }

  Status remove(std::string_view path) override {
    StatusOr<Parent> parent = resolveParent(fd_.get(), path);
    if (!parent.ok()) return parent.status();
    if (::unlinkat(parent->fd, parent->leaf.c_str(), 0) < 0) {
      return posixError(errno, path);
    }
    return Status();
  }

  Status sync() override {
    if (::fsync(fd_.get()) < 0) return posixError(errno, ".");
    return Status();
  }

  StatusOr<EntryStatus> status() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) < 0) return posixError(errno, ".");
    return toEntryStatus(st);
  }

  // The kernel stamps a directory's times from its coarse clock (or a finer
  // one, never earlier) when an entry changes, and a later change always
  // sets both. The clock is read before the times: a change after that
  // reading is stamped no earlier than it, so times strictly before it
  // cannot come back with a later change. Times in whole seconds may come
  // from a file system that keeps no finer ones; those must be two seconds
  // older. A clock set back can in principle give a later change exactly the
  // old times; nothing short of listing rules that out.
  std::optional<DirectoryStamp> entriesStamp() override {
    int kept = entryTimes_.load(std::memory_order_relaxed);
    if (kept < 0) {
      kept = keepsEntryTimes(fd_.get()) ? 1 : 0;
      entryTimes_.store(kept, std::memory_order_relaxed);
    }
    if (kept == 0) return std::nullopt;
    struct timespec clock {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd_.get(), &st) < 0) return std::nullopt;
    DirectoryStamp stamp;
    stamp.identity.device = static_cast<uint64_t>(st.st_dev);
    stamp.identity.index = static_cast<uint64_t>(st.st_ino);
    stamp.changed = nanoseconds(st.st_ctim);
    stamp.modified = nanoseconds(st.st_mtim);
    stamp.size = static_cast<uint64_t>(st.st_size);
    const int64_t margin = st.st_ctim.tv_nsec == 0 ? int64_t{2000000000} : 0;
    const int64_t now = nanoseconds(clock);
    if (stamp.changed + margin >= now || stamp.modified + margin >= now) return std::nullopt;
    return stamp;
  }

  bool sameName(std::string_view a, std::string_view b) override { return a == b; }

 private:
  UniqueFd fd_;
  std::atomic<int> entryTimes_{-1};  // keepsEntryTimes, once known; -1 before.
};

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class PosixFiles final : public Files {
 public:
  std::string localDataFolder() override {
    std::string folder = environmentValue("LOCALAPPDATA");
    if (folder.empty()) folder = environmentValue("XDG_DATA_HOME");
    if (folder.empty()) {
      const std::string home = environmentValue("HOME");
      if (!home.empty()) folder = home + "/.local/share";
    }
    return folder;
  }

  bool isAbsolutePath(std::string_view path) override {
    return !path.empty() && path.front() == '/';
  }

  StatusOr<std::unique_ptr<Directory>> openDirectory(const std::string& absolutePath) override {
    const int fd = ::open(absolutePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posixError(errno, absolutePath);
    return std::unique_ptr<Directory>(new PosixDirectory(UniqueFd(fd)));
  }

  StatusOr<EntryStatus> statPath(const std::string& absolutePath) override {
    struct stat st {};
    if (::stat(absolutePath.c_str(), &st) < 0) return posixError(errno, absolutePath);
    return toEntryStatus(st);
  }

  bool openDirectoriesPinNames() override { return false; }

  FileTime now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

std::unique_ptr<Files> makeFiles() { return std::make_unique<PosixFiles>(); }

}  // namespace tarvix::platform
