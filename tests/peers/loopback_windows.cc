// The loopback helpers with Winsock. Sockets are handed out as int like the
// POSIX descriptors (Winsock handles fit in 32 bits).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "peers/loopback.h"

namespace tarvix::peers {
namespace {

using Clock = std::chrono::steady_clock;

// The static's initialiser runs once, even with several threads calling, and its result is kept:
// after a failed start each later call throws too, without trying again. It has to come before the
// first socket call.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

// The cast extends the sign, so -1, which acceptFd returns on a timeout, becomes INVALID_SOCKET.
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

bool fillAddress(const std::string& host, uint16_t port, sockaddr_storage& ss, int& len) {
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

// A colon is taken to mean an IPv6 address, and the brackets keep its colons apart from the
// port's: "::1" and 8080 give "[::1]:8080".
std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Gives 0 when the socket can't be created, bound or queried, but throws when Winsock can't start.
uint16_t freePort() {
  startWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::closesocket(s);
  return port;
}

bool waitListening(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  startWinsock();
  sockaddr_storage ss;
  int len = 0;
  if (!fillAddress(host, port, ss, len)) return false;
  const auto end = Clock::now() + timeout;
  // The deadline is checked only between tries, so a blocking connect can run past it, and a
  // timeout of zero returns false without trying.
  while (Clock::now() < end) {
    const SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return false;
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::closesocket(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

LoopbackServer::LoopbackServer(const std::string& host, Handler handler)
    : host_(host), handler_(std::move(handler)) {
  startWinsock();
  sockaddr_storage ss;
  int len = 0;
  if (!fillAddress(host, 0, ss, len)) throw std::runtime_error("bad loopback host " + host);
  const SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(s, 64) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // listenFd_ isn't set yet and the destructor doesn't run after a throw here, so the socket is
    // closed on the spot.
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("cannot listen on " + host);
  }
  listenFd_ = static_cast<int>(s);
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  std::vector<std::thread> handlers;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(sock(fd), SD_BOTH);
    handlers.swap(handlers_);
  }
  // Closing the listening socket is what ends a blocked accept on Windows.
  ::closesocket(sock(listenFd_));
  acceptor_.join();
  // Joined without holding mu_, since a handler that calls closeFd needs it to finish. Sockets
  // still in open_ are closed only after these joins, when no handler uses them.
  for (std::thread& t : handlers) t.join();
  MutexLock lock(mu_);
  for (std::thread& t : handlers_) t.join();
  for (int fd : open_) ::closesocket(sock(fd));
  open_.clear();
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    const SOCKET s = ::accept(sock(listenFd_), nullptr, nullptr);
    MutexLock lock(mu_);
    if (stopping_) {
      if (s != INVALID_SOCKET) ::closesocket(s);
      return;
    }
    if (s == INVALID_SOCKET) {
      // A peer that reset its connection before it was accepted says nothing about the listener,
      // so the loop goes on; other errors end the thread.
      if (::WSAGetLastError() == WSAECONNRESET) continue;
      return;
    }
    const int fd = static_cast<int>(s);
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
  // Waits again when a wakeup finds the queue empty, as when another caller took the socket first.
  // The check below decides, not the wait's result, so a socket that arrives right at the deadline
  // is still returned.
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
  open_.erase(it);
  ::closesocket(sock(fd));
}

int LoopbackServer::accepted() const {
  MutexLock lock(mu_);
  return accepted_;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so done moves on by what it took. Empty data returns
    // true without a call.
    const int n = ::send(sock(fd), data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string readUpTo(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still wanted, so bytes past n stay in the socket for a later read:
    // with n at 5000, a full first read of 4096 leaves 904 to ask for.
    const int got =
        ::recv(sock(fd), buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace tarvix::peers
