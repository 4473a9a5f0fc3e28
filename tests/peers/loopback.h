// Loopback sockets for tests: free ports, waiting until a port listens, and an
// in-process TCP server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tarvix::peers {

// A TCP port on 127.0.0.1 that was free a moment ago (another process may
// take it before it is used; callers retry on a clash). 0 on failure.
uint16_t freePort();

// Waits until something accepts TCP connections on `host`:`port`.
bool waitListening(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// "host:port", or "[host]:port" for an IPv6 host.
std::string joinHostPort(const std::string& host, uint16_t port);

// A TCP server on a loopback address and a port of the system's choosing.
// Each accepted connection is passed to `handler` on a thread of its own, or,
// without a handler, queued for acceptFd. Destruction stops accepting, shuts
// every accepted socket down (which ends handlers blocked on them), joins the
// threads and closes the sockets.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit LoopbackServer(const std::string& host = "127.0.0.1", Handler handler = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return joinHostPort(host_, port_); }
  // The next accepted socket (owned by the server), or -1 after `timeout`.
  int acceptFd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes one accepted socket now.
  void closeFd(int fd);
  // Connections accepted so far.
  int accepted() const;

 private:
  void acceptLoop();

  std::string host_;
  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  mutable Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<int> queued_ GUARDED_BY(mu_);
  std::vector<int> open_ GUARDED_BY(mu_);
  std::vector<std::thread> handlers_ GUARDED_BY(mu_);
  int accepted_ GUARDED_BY(mu_) = 0;
  std::thread acceptor_;
};

// Writes all of `data` to `fd`; false on failure.
bool writeAll(int fd, const std::string& data);
// Reads until `fd` reaches end of stream or `n` bytes have arrived.
std::string readUpTo(int fd, size_t n);

}  // namespace tarvix::peers
