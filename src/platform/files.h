// The file facility: the local application data folder, confined directory
// handles, files and the report lock.
//
// Every name given to a Directory is resolved beneath that directory; a name,
// a ".." component or a symbolic link that would lead outside it is refused
// with an error. Relative paths use "/" between components on every
// platform.
//
// Result codes (platform/result_codes.h): kNotFound when a name does not
// exist, kAlreadyExists when a directory to be made exists, kLockViolation
// when another handle holds the lock, kNotBeneath when a name leads outside
// its directory, kNotPlainFile when a file to be opened is not a regular
// file or has more than one name. Other failures carry code 0 or the
// platform's number and the platform's own text.
//
// Objects of this facility are thread-compatible; distinct objects may be
// used from different threads at once. A Directory is safe for concurrent
// use.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/result_codes.h"

namespace tarvix::platform {

using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class EntryKind { kDirectory, kRegular, kSymlink, kOther };

// Which file an entry or an open handle is: equal for two names or handles
// of one file, different for two files that exist at the same time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};

struct EntryStatus {
  EntryKind kind = EntryKind::kOther;
  FileTime modified{};  // UTC
  uint64_t size = 0;
  uint64_t links = 0;  // Names (hard links) of the file; 0 once it has none.
  FileIdentity identity;
};

// A directory's record of its last change of entries: equal stamps of one
// directory mean that no entry was added, removed or renamed in between.
struct DirectoryStamp {
  FileIdentity identity;
  int64_t changed = 0;   // Status change time, nanoseconds since the epoch.
  int64_t modified = 0;  // Modification time, nanoseconds since the epoch.
  uint64_t size = 0;
  bool operator==(const DirectoryStamp&) const = default;
};

enum class OpenMode {
  kReadOnly,
  // Read-write, created with permission 0600 when missing; never truncated
  // on open, not in append mode.
  kReadWriteCreate,
};

// A held lock on one byte of a file. Destruction releases it.
// REQUIRES: destroyed before the File it was taken on.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// An open file. Destruction closes it.
class File {
 public:
  virtual ~File() = default;
  // Moves the read position to the start of the file.
  virtual Status seekToStart() = 0;
  // Reads up to n bytes at the read position and advances it. Returns the
  // number read; 0 means end of file.
  virtual StatusOr<size_t> read(char* buf, size_t n) = 0;
  // Reads up to n bytes at `offset` without moving the read position.
  // Returns the number read; 0 means `offset` is at or past the end of
  // file. Several threads may call it at once.
  virtual StatusOr<size_t> readAt(uint64_t offset, char* buf, size_t n) = 0;
  // Writes all of `data` at `offset` without moving the read position.
  virtual Status writeAt(uint64_t offset, std::string_view data) = 0;
  virtual Status truncate(uint64_t length) = 0;
  // Returns once the file's data and size are on stable storage.
  virtual Status sync() = 0;
  virtual StatusOr<EntryStatus> status() = 0;
  // Takes an exclusive lock of length 1 at `offset` without waiting; the
  // offset may lie past the end of the file. The lock conflicts with a
  // lock on the same byte taken through any other open handle of the file,
  // in this process or another. Fails at once with kLockViolation when
  // another handle holds it. Where locks are mandatory (Windows), other
  // handles cannot read or write the locked byte while it is held.
  // REQUIRES: the file is open for writing.
  virtual StatusOr<std::unique_ptr<FileLock>> tryLock(uint64_t offset) = 0;
};

// An open handle on one directory, which confines every name given to it
// (see above). Destruction closes it.
class Directory {
 public:
  virtual ~Directory() = default;
  // Makes one directory level with permission 0700; its parent must exist.
  // Fails with kAlreadyExists when the name exists (whatever it is).
  virtual Status makeDirectory(std::string_view path) = 0;
  // Status of the entry without following a final symbolic link.
  // Fails with kNotFound when it does not exist.
  virtual StatusOr<EntryStatus> statNoFollow(std::string_view path) = 0;
  virtual StatusOr<std::unique_ptr<Directory>> openDirectory(std::string_view path) = 0;
  // Opens a plain file: a regular file with no second name. A final
  // symbolic link is never followed. kReadOnly fails with kNotFound when the
  // file does not exist. The open never waits, not even on a FIFO or a
  // device; whatever it opened that is not a plain file, judged on the open
  // handle, is closed again and fails with kNotPlainFile (a second name would
  // let a file elsewhere be written through this one).
  virtual StatusOr<std::unique_ptr<File>> openFile(std::string_view path, OpenMode mode) = 0;
  // The names of all entries of this directory except "." and "..", in no
  // particular order.
  virtual StatusOr<std::vector<std::string>> list() = 0;
  // Moves an entry to a new name in one step. Fails when `to` exists.
  virtual Status rename(std::string_view from, std::string_view to) = 0;
  // Deletes a file or a symbolic link (never what it points to).
  virtual Status remove(std::string_view path) = 0;
  // Returns once the directory's entries are on stable storage.
  virtual Status sync() = 0;
  // Status of this directory itself.
  virtual StatusOr<EntryStatus> status() = 0;
  // This directory's stamp, when the platform can promise that every entry
  // added, removed or renamed after this call gives a different stamp;
  // nothing otherwise (a file system whose times are not kept here or are
  // too coarse, or a last change too recent to tell apart from the next).
  virtual std::optional<DirectoryStamp> entriesStamp() = 0;
  // Whether this directory takes the two names for the name of one entry:
  // the same bytes where names are case-sensitive (POSIX); where they are
  // not (Windows), equal under the system's own case-insensitive comparison
  // of names, which upper-cases code unit by code unit and so keeps apart
  // names that Unicode case folding would join (k and the Kelvin sign).
  virtual bool sameName(std::string_view a, std::string_view b) = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  // The local application data folder; empty when it is unavailable.
  virtual std::string localDataFolder() = 0;
  // Whether `path` is absolute by the platform's rule.
  virtual bool isAbsolutePath(std::string_view path) = 0;
  // Opens an absolute directory path (links in it are followed). Fails when
  // the path is missing, not a directory or not accessible.
  virtual StatusOr<std::unique_ptr<Directory>> openDirectory(const std::string& absolutePath) = 0;
  // Status of what an absolute path names, links in it followed, as
  // openDirectory would find it. Fails with kNotFound when it does not exist.
  virtual StatusOr<EntryStatus> statPath(const std::string& absolutePath) = 0;
  // Whether an open directory keeps others from renaming or removing it or
  // a directory above it (Windows), so that it should not be held open
  // longer than an operation.
  virtual bool openDirectoriesPinNames() = 0;
  // The current time.
  virtual FileTime now() = 0;
};

// The platform's implementation. Safe for concurrent use.
std::unique_ptr<Files> makeFiles();

}  // namespace tarvix::platform
