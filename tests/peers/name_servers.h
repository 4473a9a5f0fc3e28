// Name servers on loopback for tests (UDP): one that never answers, and one
// that answers A queries for one name with fixed addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::peers {

// A UDP socket on loopback that receives name queries and never answers.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A name server on loopback that answers A queries for one name with fixed
// addresses, in order, and every other query with no answer.
class LoopbackNameServer {
 public:
  LoopbackNameServer(std::string name, std::vector<std::string> addresses);
  ~LoopbackNameServer();
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  std::string name_;
  std::vector<std::string> addresses_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvix::peers
