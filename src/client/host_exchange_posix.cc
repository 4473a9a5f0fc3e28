#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "client/host_exchange.h"
#include "client/options.h"
#include "host/run.h"
#include "wire/frame.h"
#include "wire/frame_length.h"

extern char** environ;

namespace tarvix::client {
namespace {

using Clock = std::chrono::steady_clock;

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

StatusOr<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return Status::error(path + ": " + std::strerror(errno));
  }
  return std::string(buf);
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads exactly n bytes unless the stream ends or the deadline passes,
// calling `waiting` between slices of the wait.
bool readExact(int fd, char* out, size_t n, Clock::time_point deadline,
               const std::function<void(int)>& waiting) {
  constexpr int kSliceMs = 250;
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int left = remainingMs(deadline);
    const int ready = ::poll(&p, 1, waiting ? std::min(left, kSliceMs) : left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && waiting && left > kSliceMs) {
      waiting(remainingMs(deadline));
      continue;
    }
    if (ready <= 0) return false;
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::FILE* openForReading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

StatusOr<std::string> hostBesideClient() {
  StatusOr<std::string> self = resolved("/proc/self/exe");
  if (!self.ok()) return self.status();
  return directoryOf(*self) + "/tarvix-host";
}

StatusOr<std::string> callerFromManifest(const std::string& hostPath) {
  StatusOr<std::string> host = resolved(hostPath);
  if (!host.ok()) return host.status();
  const std::string manifest = directoryOf(*host) + "/native-host.json";
  // Opened without waiting and read only when it is a regular file, as the
  // host does: a FIFO nobody writes must not hold the client.
  const int fd = ::open(manifest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::error("cannot read " + manifest);
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Status::error(manifest + " is not a regular file");
  return firstAllowedOrigin(manifest);
}

StatusOr<Exchange> exchangeOne(const std::string& hostPath, const std::string& caller,
                               const std::string& request, int timeoutMs,
                               const std::function<void(int msLeft)>& waiting) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    return Status::error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Status::error(std::string("pipe: ") + std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv = {const_cast<char*>(hostPath.c_str()), const_cast<char*>(caller.c_str()),
                             nullptr};
  pid_t pid = -1;
  const int spawnError =
      ::posix_spawn(&pid, hostPath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawnError != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Status::error("cannot start " + hostPath + ": " + std::strerror(spawnError));
  }
  // A host that exits early must not kill the client with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // One deadline for the whole exchange: a host that neither reads its input
  // nor answers nor exits is given up on and killed.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto giveUp = [&](const std::string& what) {
    ::close(in[1]);
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return Status::error("the host " + what + " within " + std::to_string(timeoutMs) + " ms");
  };

  const std::string frame = framed(request);
  // Written without blocking, so that the deadline bounds a host that does
  // not read.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t w = ::write(in[1], frame.data() + sent, frame.size() - sent);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) break;  // the host ended; its exit status tells why
    pollfd p{in[1], POLLOUT, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return giveUp("did not read the request");
    if (ready < 0) break;
  }

  Exchange result;
  char header[kFrameLengthSize];
  if (waiting) waiting(remainingMs(deadline));
  if (readExact(out[0], header, kFrameLengthSize, deadline, waiting)) {
    const uint32_t len = decodeFrameLength(header);
    // The host never sends more than the frame limit; a larger length is not
    // trusted with an allocation.
    if (len >= 1 && len <= kMaxFrameBody) {
      std::string body(len, '\0');
      if (readExact(out[0], body.data(), len, deadline, {})) result.reply = std::move(body);
    }
  }
  // End of input only now: the host cancels whatever is still running when
  // its input ends, then exits.
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Status::error("waitpid failed");
    if (remainingMs(deadline) == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Status::error("the host did not finish within " + std::to_string(timeoutMs) + " ms");
    }
    ::usleep(2000);
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tarvix::client
