/*
 * Runs small DNS servers on loopback UDP ports for tests. One binds its port and never reads, so a
 * query to it gets no reply; the other has a thread that parses each query, copies its header and
 * question into the reply and adds an A record per configured address when the name matches. That
 * thread polls stop_, which the destructor sets before it joins the thread and closes the socket.
 */
#include "peers/name_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tarvix::peers {
namespace {

// A UDP socket bound to a port of the system's choosing on 127.0.0.1.
int bindLoopbackUdp(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

SilentNameServer::SilentNameServer() { fd_ = bindLoopbackUdp(port_); }

SilentNameServer::~SilentNameServer() { ::close(fd_); }

LoopbackNameServer::LoopbackNameServer(std::string name, std::vector<std::string> addresses)
    : name_(std::move(name)), addresses_(std::move(addresses)) {
  fd_ = bindLoopbackUdp(port_);
  // Ends a recvfrom after 20 ms without a query so that serve sees stop_; otherwise the
  // destructor's join could wait forever.
  timeval tv{0, 20000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] { serve(); });
}

LoopbackNameServer::~LoopbackNameServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void LoopbackNameServer::serve() {
  while (!stop_) {
    char q[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) continue;
    // The question: labels, then type and class.
    size_t at = 12;
    std::string name;
    while (at < static_cast<size_t>(n) && q[at] != 0) {
      const size_t len = static_cast<unsigned char>(q[at]);
      if (!name.empty()) name += '.';
      name.append(q + at + 1, std::min(len, static_cast<size_t>(n) - at - 1));
      at += len + 1;
    }
    // at is on the name's closing zero byte, with two bytes each of type and class after it. For
    // foo.com that zero is byte 20, so the query needs at least 25 bytes.
    if (at + 5 > static_cast<size_t>(n)) continue;
    const bool typeA = q[at + 1] == 0 && q[at + 2] == 1;
    std::string answer(q, at + 5);
    answer[2] = static_cast<char>(0x81);  // response, recursion desired
    answer[3] = static_cast<char>(0x80);  // recursion available, no error
    answer[6] = answer[7] = answer[8] = answer[9] = answer[10] = answer[11] = 0;
    int count = 0;
    if (typeA && name == name_) {
      for (const std::string& ip : addresses_) {
        in_addr addr{};
        ::inet_pton(AF_INET, ip.c_str(), &addr);
        // The length is given because the literal holds zero bytes. Its first two bytes point back
        // to the question's name at byte 12.
        answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        answer.append(reinterpret_cast<const char*>(&addr), 4);
        ++count;
      }
    }
    // Stays 0 for another name or type, which gives a reply with no error and no records.
    answer[7] = static_cast<char>(count);
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace tarvix::peers
