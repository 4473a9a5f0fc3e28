#include "platform/posix/network_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <limits>

#include "base/request_trace.h"
#include "platform/dial_address.h"
#include "platform/posix/context_wakeup.h"
#include "platform/posix/fd.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/resolver_posix.h"
#include "platform/posix/tls_openssl.h"

namespace tarvix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidAddress = "invalid address";
constexpr std::string_view kIoTimeout = "i/o timeout";

std::string describe(const SocketAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (a.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  port = ntohs(v6->sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// A connected TCP socket that watches the context it was dialled under.
//
// Reads and writes try the socket first and wait only when it would block, so
// data that is already there costs one system call. A wait polls the socket
// and the context's wakeup descriptor, which also carries setDeadline's nudge
// to a waiting read or write: a wait that wakes on it drains it and looks at
// the context and the deadline again. The context is consulted before every
// attempt and after every drain, so a cancellation is never lost. The nudge
// is sent only while a read or write waits: a waiter counts itself before it
// reads the deadline, and setDeadline stores the deadline before it looks at
// the count, so either the waiter sees the new deadline or it is nudged.
class SocketConn final : public Conn {
 public:
  SocketConn(RequestContext ctx, std::unique_ptr<ContextWakeup> wakeup, UniqueFd fd)
      : ctx_(std::move(ctx)), wakeup_(std::move(wakeup)), fd_(std::move(fd)) {}

  StatusOr<size_t> read(char* buf, size_t n) override {
    for (;;) {
      if (Status s = usable(); !s.ok()) return s;
      const ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return posixError(errno);
      if (Status s = wait(POLLIN); !s.ok()) return s;
    }
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      if (Status s = usable(); !s.ok()) return s;
      const ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return posixError(errno);
      if (Status s = wait(POLLOUT); !s.ok()) return s;
    }
    return Status();
  }

  Status setDeadline(std::optional<Clock::time_point> deadline) override {
    deadline_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
    if (waiting_.load() > 0) wakeup_->signal();
    return Status();
  }

 private:
  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

  std::optional<Clock::time_point> deadline() const {
    const Clock::rep d = deadline_.load();
    if (d == kNoDeadline) return std::nullopt;
    return Clock::time_point(Clock::duration(d));
  }

  // Fails when the context has ended or the deadline has passed.
  Status usable() const {
    if (ctx_.done()) return ctx_.err();
    if (const auto d = deadline(); d && Clock::now() >= *d) {
      return Status::error(std::string(kIoTimeout));
    }
    return Status();
  }

  // Waits until the socket may be ready for `events`, or fails when the
  // context ends or the deadline passes.
  Status wait(short events) {
    struct Counted {
      explicit Counted(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
      ~Counted() { n_.fetch_sub(1); }
      std::atomic<int>& n_;
    } counted(waiting_);
    for (;;) {
      if (Status s = usable(); !s.ok()) return s;
      pollfd fds[2] = {{fd_.get(), events, 0}, {wakeup_->fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, wakeup_->pollTimeoutMs(deadline()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return posixError(errno);
      }
      if (fds[1].revents != 0) {
        wakeup_->drain();
        continue;
      }
      if (fds[0].revents != 0) return Status();
    }
  }

  RequestContext ctx_;
  std::unique_ptr<ContextWakeup> wakeup_;
  UniqueFd fd_;
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  std::atomic<int> waiting_{0};  // Reads and writes in wait().
};

// Connects a non-blocking socket to `address`, waiting with the context.
StatusOr<UniqueFd> connectOne(const RequestContext& ctx, const ContextWakeup& wakeup,
                              const SocketAddress& address) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return posixError(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) <
      0) {
    if (errno != EINPROGRESS && errno != EINTR) return posixError(errno);
    for (;;) {
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wakeup.fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, wakeup.pollTimeoutMs());
      if (ctx.done()) return ctx.err();
      if (n < 0 && errno != EINTR) return posixError(errno);
      if (n > 0 && fds[0].revents != 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return posixError(errno);
    if (err != 0) return posixError(err);
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class PosixNetwork final : public Network {
 public:
  explicit PosixNetwork(PosixNetworkOptions options) : options_(std::move(options)) {}

  StatusOr<std::unique_ptr<Conn>> dial(const RequestContext& ctx,
                                       std::string_view address) override {
    if (Status s = ctx.err(); !s.ok()) return s;
    std::string host;
    uint16_t port = 0;
    if (!splitDialAddress(address, host, port)) {
      return Status::error("dial " + std::string(address) + ": " + std::string(kInvalidAddress));
    }
    // One wakeup for the lookup, the connection attempts and the connection.
    StatusOr<std::unique_ptr<ContextWakeup>> wakeup = ContextWakeup::make(ctx);
    if (!wakeup.ok()) return wakeup.status();
    const Clock::time_point lookupBegan = Clock::now();
    StatusOr<std::vector<SocketAddress>> addresses =
        resolveHost(ctx, **wakeup, host, port, options_.dnsServers, options_.resolverConfig);
    tracePhase(ctx, "lookup", lookupBegan, addresses.status());
    if (!addresses.ok()) return addresses.status();
    const Clock::time_point connectBegan = Clock::now();
    StatusOr<std::unique_ptr<Conn>> conn = connectAny(ctx, std::move(wakeup).value(), *addresses);
    tracePhase(ctx, "connect", connectBegan, conn.status());
    return conn;
  }

  // Connects to each address in turn; the last failure when none answers.
  StatusOr<std::unique_ptr<Conn>> connectAny(const RequestContext& ctx,
                                             std::unique_ptr<ContextWakeup> wakeup,
                                             const std::vector<SocketAddress>& addresses) {
    Status last;
    for (const SocketAddress& a : addresses) {
      StatusOr<UniqueFd> fd = connectOne(ctx, *wakeup, a);
      if (fd.ok()) {
        return std::unique_ptr<Conn>(new SocketConn(ctx, std::move(wakeup), std::move(fd).value()));
      }
      if (ctx.done()) return ctx.err();
      last = Status::error("dial " + describe(a) + ": " + fd.status().message());
    }
    return last;
  }

  TlsResult handshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                      const TlsSettings& settings) override {
    return opensslHandshake(ctx, std::move(transport), settings);
  }

 private:
  const PosixNetworkOptions options_;
};

}  // namespace

std::unique_ptr<Network> makePosixNetwork(PosixNetworkOptions options) {
  return std::make_unique<PosixNetwork>(std::move(options));
}

std::unique_ptr<Network> makeNetwork() { return makePosixNetwork(PosixNetworkOptions()); }

}  // namespace tarvix::platform
