#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/fd.h"
#include "platform/posix/posix_error.h"
#include "platform/process.h"

namespace tarvix::platform {

namespace {

class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  explicit FdReader(UniqueFd owned) : fd_(owned.get()), owned_(std::move(owned)) {}
  StatusOr<size_t> read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return size_t{0};
      return posixError(errno);
    }
  }

 private:
  int fd_;
  UniqueFd owned_;
};

class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t put = ::write(fd_, data.data(), data.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return posixError(errno);
      }
      data.remove_prefix(static_cast<size_t>(put));
    }
    return Status();
  }

 private:
  int fd_;
};

class PosixProcess : public Process {
 public:
  PosixProcess(int argc, char** argv) : in_(0), out_(1), err_(2) {
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
  }

  const std::vector<std::string>& arguments() const override { return args_; }

  StatusOr<std::string> executableDirectory() const override {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return posixError(errno);
    if (static_cast<size_t>(n) >= path.size()) return posixError(ENAMETOOLONG);
    path.resize(static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return posixError(ENOENT);
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  }

  ByteReader& standardInput() override { return in_; }
  ByteWriter& standardOutput() override { return out_; }
  ByteWriter& standardError() override { return err_; }

  std::optional<std::string> environment(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  StatusOr<std::unique_ptr<ByteReader>> openFile(const std::string& directory,
                                                 std::string_view name) const override {
    const std::string path = directory + "/" + std::string(name);
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; a FIFO with a
    // silent writer, or a device, would still make a read wait, so only a
    // regular file (judged on the handle) is read. On it O_NONBLOCK changes
    // nothing and stays set.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return posixError(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return posixError(errno);
    if (!S_ISREG(st.st_mode)) return Status::error(path + ": not a regular file");
    return std::unique_ptr<ByteReader>(std::make_unique<FdReader>(std::move(fd)));
  }

 private:
  std::vector<std::string> args_;
  FdReader in_;
  FdWriter out_;
  FdWriter err_;
};

}  // namespace

std::unique_ptr<Process> makeProcess(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<PosixProcess>(argc, argv);
}

}  // namespace tarvix::platform
