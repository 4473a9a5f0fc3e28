// The trace file on POSIX: opened for each line with O_APPEND (created
// 0600: it names the caller and the proxies in use), one write(2) per line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/fd.h"
#include "platform/trace_file.h"

namespace tarvix::platform {
namespace {

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The trace file opened for appending; invalid when it is no regular file
// or cannot be opened.
UniqueFd openTrace(const std::string& path, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), kOpenFlags, 0600));
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

class PosixTraceFile final : public TraceFile {
 public:
  explicit PosixTraceFile(std::string path) : path_(std::move(path)) {}

  void append(std::string_view line) override {
    struct stat st {};
    UniqueFd fd = openTrace(path_, st);
    if (!fd.valid()) return;
    if (static_cast<uint64_t>(st.st_size) + line.size() > kTraceFileLimit) {
      // Rotated only while the name still holds the file found full: of
      // processes that find it full at once, one renames it.
      struct stat named {};
      if (::stat(path_.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino) {
        const std::string older = path_ + std::string(kTraceFileOlderSuffix);
        if (::rename(path_.c_str(), older.c_str()) != 0) return;
      }
      fd = openTrace(path_, st);
      if (!fd.valid()) return;
      if (static_cast<uint64_t>(st.st_size) + line.size() > kTraceFileLimit) return;
    }
    [[maybe_unused]] const ssize_t written = ::write(fd.get(), line.data(), line.size());
  }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<TraceFile> makeTraceFile(std::string path) {
  return std::make_unique<PosixTraceFile>(std::move(path));
}

int64_t currentProcessId() { return static_cast<int64_t>(::getpid()); }

}  // namespace tarvix::platform
