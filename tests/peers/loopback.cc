/*
 * Provides loopback TCP sockets for tests through POSIX calls. A server binds port 0, reads back
 * the port it got and starts one acceptor thread, which records each connection in open_ and then
 * either starts a handler thread for it or queues it for acceptFd. mu_ guards the lists, the
 * counter and stopping_, which the acceptor, callers and destructor share. Accepted sockets stay
 * the server's own: closeFd or the destructor closes them, so a handler or test must not.
 */
#include "peers/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvix::peers {
namespace {

using Clock = std::chrono::steady_clock;

bool fillAddress(const std::string& host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Binding to port 0 makes the system pick a free port, which getsockname then reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool waitListening(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!fillAddress(host, port, ss, len)) return false;
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    // Each try takes a new socket, because one whose connect failed can't be relied on for
    // another. A try that succeeds is a real connection, so a LoopbackServer probed this way
    // counts it in accepted().
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

LoopbackServer::LoopbackServer(const std::string& host, Handler handler)
    : host_(host), handler_(std::move(handler)) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!fillAddress(host, 0, ss, len)) throw std::runtime_error("bad loopback host " + host);
  listenFd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + host);
  }
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // Started last, because acceptLoop uses listenFd_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  std::vector<std::thread> handlers;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Shutting down instead of closing wakes blocked handlers while their descriptor numbers stay
    // taken, so none is reused under a running handler.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the threads are joined without mu_, which a handler calling closeFd needs
    // before it can finish.
    handlers.swap(handlers_);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  for (std::thread& t : handlers) t.join();
  {
    MutexLock lock(mu_);
    for (std::thread& t : handlers_) t.join();
    for (int fd : open_) ::close(fd);
    open_.clear();
  }
  ::close(listenFd_);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    MutexLock lock(mu_);
    // Checked under the same lock the destructor sets it in: a connection accepted after that is
    // closed here and gets no handler thread.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
    open_.push_back(fd);
    if (handler_) {
      handlers_.emplace_back([this, fd] { handler_(fd); });
    } else {
      queued_.push_back(fd);
      cv_.notifyAll();
    }
  }
}

int LoopbackServer::acceptFd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (queued_.empty() && cv_.waitUntil(mu_, deadline)) {
  }
  if (queued_.empty()) return -1;
  const int fd = queued_.front();
  queued_.pop_front();
  return fd;
}

void LoopbackServer::closeFd(int fd) {
  MutexLock lock(mu_);
  auto it = std::find(open_.begin(), open_.end(), fd);
  if (it == open_.end()) return;
  // Taken off the list before closing, so the destructor doesn't shut down or close the same
  // number again.
  open_.erase(it);
  ::close(fd);
}

int LoopbackServer::accepted() const {
  MutexLock lock(mu_);
  return accepted_;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // With MSG_NOSIGNAL a peer that has gone makes send fail, where SIGPIPE would by default end
    // the test process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string readUpTo(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace tarvix::peers
