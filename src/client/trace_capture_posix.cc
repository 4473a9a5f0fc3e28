// The client's private trace file on POSIX: mkstemp in $TMPDIR (else /tmp).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "client/trace_explain.h"
#include "platform/trace_file.h"

namespace tarvix::client {

namespace {
constexpr const char* kTraceVariable = "TARVIX_TRACE";
}  // namespace

std::unique_ptr<TraceCapture> TraceCapture::start() {
  const char* tmp = ::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvix-client-trace-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return nullptr;
  ::close(fd);
  const char* previous = ::getenv(kTraceVariable);
  std::unique_ptr<TraceCapture> capture(new TraceCapture(
      path, previous != nullptr, previous != nullptr ? std::string(previous) : std::string()));
  if (::setenv(kTraceVariable, path.c_str(), 1) != 0) return nullptr;
  return capture;
}

TraceCapture::~TraceCapture() {
  ::unlink(path_.c_str());
  if (hadPrevious_) {
    ::setenv(kTraceVariable, previous_.c_str(), 1);
  } else {
    ::unsetenv(kTraceVariable);
  }
}

std::string TraceCapture::read() const {
  std::string text;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return text;
  char buf[65536];
  while (text.size() < 2 * platform::kTraceFileLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace tarvix::client
