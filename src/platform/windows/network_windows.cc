// The network facility on Windows: Winsock connections whose waits end with
// their context (WSAEventSelect and an event object that the context's
// cancellation and setDeadline signal), name resolution on a few long-lived
// lookup threads, waited for only while the context lasts, and TLS with
// SChannel.
#include "platform/windows/network_windows.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/mutex.h"
#include "base/request_trace.h"
#include "base/thread_pool.h"
#include "platform/dial_address.h"
#include "platform/windows/handle.h"
#include "platform/windows/tls_schannel.h"
#include "platform/windows/windows_error.h"

namespace tarvix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidAddress = "invalid address";
constexpr std::string_view kIoTimeout = "i/o timeout";
constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kLookupBusy = "too many lookups waiting";

// Winsock is started once for the process and never cleaned up.
Status startWinsock() {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc == 0 ? Status() : windowsError(static_cast<DWORD>(rc), "WSAStartup");
}

struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;
};

// The address of an IP literal (IPv6 without brackets); false for a name.
bool parseIpLiteral(const std::string& host, uint16_t port, SocketAddress& out) {
  out = SocketAddress();
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string describe(const SocketAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The system's lookup of a DNS name (blocking).
StatusOr<std::vector<SocketAddress>> systemLookup(const std::string& host, uint16_t port) {
  StatusOr<std::wstring> wide = toWide(host);
  if (!wide.ok()) return wide.status();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  const std::wstring service = std::to_wstring(port);
  const int rc = ::GetAddrInfoW(wide->c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return windowsError(static_cast<DWORD>(rc), "lookup " + host);
  std::vector<SocketAddress> out;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = static_cast<int>(a->ai_addrlen);
    out.push_back(s);
  }
  ::FreeAddrInfoW(list);
  if (out.empty()) return Status::error("lookup " + host + ": " + std::string(kNoSuchHost));
  return out;
}

// What a lookup on a lookup thread leaves for the dialler. Shared, so that
// an abandoned lookup finishes on its own.
struct LookupState {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;  // The dialler gave up waiting.
  StatusOr<std::vector<SocketAddress>> result GUARDED_BY(mu) =
      Status::error(std::string(kNoSuchHost));
};

// Lookups at once: one per probe the host runs at a time.
constexpr size_t kLookupThreads = 8;
// Lookups that may wait for a lookup thread.
constexpr size_t kLookupsQueued = 32;

// The threads that look names up, kept for the life of the process. A lookup
// given up on runs on, holding its thread until the system answers; while
// every thread is held so, new lookups wait in the queue within their
// caller's deadline, and beyond kLookupsQueued of them a lookup fails at
// once. Never destroyed: its threads outlive main.
ThreadPool& lookupThreads() {
  static ThreadPool* const pool = new ThreadPool(kLookupThreads, kLookupsQueued);
  return *pool;
}

StatusOr<std::vector<SocketAddress>> lookUp(const WindowsNetworkOptions& options,
                                            const std::string& host, uint16_t port) {
  if (!options.lookup) return systemLookup(host, port);
  StatusOr<std::vector<std::string>> names = options.lookup(host);
  if (!names.ok()) return names.status();
  std::vector<SocketAddress> addresses;
  for (const std::string& name : *names) {
    SocketAddress a;
    if (parseIpLiteral(name, port, a)) addresses.push_back(a);
  }
  if (addresses.empty()) return Status::error(std::string(kNoSuchHost));
  return addresses;
}

// Resolves `host` into addresses for `port`. A literal is returned as is; a
// name is looked up on a lookup thread, and the wait for it ends at once with
// the context's error when `ctx` ends (the lookup is then left to finish
// alone, or skipped when no thread has taken it yet).
StatusOr<std::vector<SocketAddress>> resolveHost(const RequestContext& ctx,
                                                 const WindowsNetworkOptions& options,
                                                 const std::string& host, uint16_t port) {
  SocketAddress literal;
  if (parseIpLiteral(host, port, literal)) return std::vector<SocketAddress>{literal};
  auto state = std::make_shared<LookupState>();
  const bool queued = lookupThreads().post([state, host, port, options] {
    {
      MutexLock lock(state->mu);
      if (state->abandoned) return;
    }
    StatusOr<std::vector<SocketAddress>> result = lookUp(options, host, port);
    MutexLock lock(state->mu);
    state->result = std::move(result);
    state->done = true;
    state->cv.notifyAll();
  });
  if (!queued) return Status::error("lookup " + host + ": " + std::string(kLookupBusy));
  RequestContext::Registration onCancel = ctx.onCancel([state] {
    MutexLock lock(state->mu);
    state->cv.notifyAll();
  });
  MutexLock lock(state->mu);
  while (!state->done && !ctx.done()) {
    if (std::optional<Clock::time_point> deadline = ctx.deadline()) {
      state->cv.waitUntil(state->mu, *deadline);
    } else {
      state->cv.wait(state->mu);
    }
  }
  if (!state->done) {
    state->abandoned = true;
    return ctx.err();
  }
  return state->result;
}

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  UniqueSocket(UniqueSocket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = std::exchange(other.s_, INVALID_SOCKET);
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  void reset() {
    if (valid()) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// An event object signalled when a context is cancelled, and by anyone else
// who wants a waiter to look at its context and deadline again. Waiters
// reset it before they look, so a signal is never lost.
class ContextEvent {
 public:
  static StatusOr<std::unique_ptr<ContextEvent>> make(const RequestContext& ctx) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return windowsError(::GetLastError(), "CreateEvent");
    std::unique_ptr<ContextEvent> out(new ContextEvent(std::move(event)));
    HANDLE h = out->event_.get();
    out->registration_ = ctx.onCancel([h] { ::SetEvent(h); });
    return out;
  }
  HANDLE get() const { return event_.get(); }
  void signal() const { ::SetEvent(event_.get()); }
  void reset() const { ::ResetEvent(event_.get()); }

 private:
  explicit ContextEvent(UniqueHandle event) : event_(std::move(event)) {}
  UniqueHandle event_;
  RequestContext::Registration registration_;
};

// Milliseconds to wait until `deadline` (rounded up), or INFINITE.
DWORD waitMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A connected TCP socket that watches the context it was dialled under. The
// socket is non-blocking and signals `socketEvent_` (WSAEventSelect); a wait
// also ends on the context event, which setDeadline signals too.
class SocketConn final : public Conn {
 public:
  SocketConn(RequestContext ctx, std::unique_ptr<ContextEvent> wake, UniqueHandle socketEvent,
             UniqueSocket socket)
      : ctx_(std::move(ctx)),
        wake_(std::move(wake)),
        socketEvent_(std::move(socketEvent)),
        socket_(std::move(socket)) {}

  StatusOr<size_t> read(char* buf, size_t n) override {
    const int chunk = static_cast<int>(std::min<size_t>(n, std::numeric_limits<int>::max()));
    for (;;) {
      if (Status s = check(); !s.ok()) return s;
      const int got = ::recv(socket_.get(), buf, chunk, 0);
      if (got >= 0) return static_cast<size_t>(got);
      const int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return windowsError(static_cast<DWORD>(err));
      if (Status s = wait(); !s.ok()) return s;
    }
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      if (Status s = check(); !s.ok()) return s;
      const int chunk =
          static_cast<int>(std::min<size_t>(data.size(), std::numeric_limits<int>::max()));
      const int put = ::send(socket_.get(), data.data(), chunk, 0);
      if (put >= 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      const int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return windowsError(static_cast<DWORD>(err));
      if (Status s = wait(); !s.ok()) return s;
    }
    return Status();
  }

  Status setDeadline(std::optional<Clock::time_point> deadline) override {
    deadline_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
    wake_->signal();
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
  Status check() const {
    if (ctx_.done()) return ctx_.err();
    if (std::optional<Clock::time_point> d = deadline(); d && Clock::now() >= *d) {
      return Status::error(std::string(kIoTimeout));
    }
    return Status();
  }

  // Waits until the socket has news, the context event is signalled, or the
  // earlier of the two deadlines passes; then the caller tries again.
  Status wait() {
    wake_->reset();
    if (Status s = check(); !s.ok()) return s;
    const HANDLE handles[2] = {socketEvent_.get(), wake_->get()};
    const DWORD rc =
        ::WaitForMultipleObjects(2, handles, FALSE, waitMs(earlier(deadline(), ctx_.deadline())));
    if (rc == WAIT_OBJECT_0) {
      WSANETWORKEVENTS events;
      ::WSAEnumNetworkEvents(socket_.get(), socketEvent_.get(), &events);
    } else if (rc == WAIT_FAILED) {
      return windowsError(::GetLastError(), "WaitForMultipleObjects");
    }
    return Status();
  }

  RequestContext ctx_;
  std::unique_ptr<ContextEvent> wake_;
  UniqueHandle socketEvent_;
  UniqueSocket socket_;
  std::atomic<Clock::rep> deadline_{kNoDeadline};
};

struct Connected {
  UniqueSocket socket;
  UniqueHandle event;
};

// Connects a non-blocking socket to `address`, waiting with the context.
StatusOr<Connected> connectOne(const RequestContext& ctx, const ContextEvent& wake,
                               const SocketAddress& address) {
  Connected out;
  out.socket =
      UniqueSocket(::WSASocketW(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!out.socket.valid()) return windowsError(static_cast<DWORD>(::WSAGetLastError()));
  out.event = UniqueHandle(::WSACreateEvent());
  if (!out.event.valid()) return windowsError(static_cast<DWORD>(::WSAGetLastError()));
  // Also makes the socket non-blocking.
  if (::WSAEventSelect(out.socket.get(), out.event.get(),
                       FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
    return windowsError(static_cast<DWORD>(::WSAGetLastError()));
  }
  if (::connect(out.socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return windowsError(static_cast<DWORD>(err));
    for (;;) {
      if (ctx.done()) return ctx.err();
      const HANDLE handles[2] = {out.event.get(), wake.get()};
      const DWORD rc = ::WaitForMultipleObjects(2, handles, FALSE, waitMs(ctx.deadline()));
      if (rc == WAIT_FAILED) return windowsError(::GetLastError(), "WaitForMultipleObjects");
      if (rc != WAIT_OBJECT_0) continue;
      WSANETWORKEVENTS events;
      if (::WSAEnumNetworkEvents(out.socket.get(), out.event.get(), &events) != 0) {
        return windowsError(static_cast<DWORD>(::WSAGetLastError()));
      }
      if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
      if (const int e = events.iErrorCode[FD_CONNECT_BIT]; e != 0) {
        return windowsError(static_cast<DWORD>(e));
      }
      break;
    }
  }
  const BOOL one = TRUE;
  ::setsockopt(out.socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
  return out;
}

class WindowsNetwork final : public Network {
 public:
  explicit WindowsNetwork(WindowsNetworkOptions options) : options_(std::move(options)) {}

  StatusOr<std::unique_ptr<Conn>> dial(const RequestContext& ctx,
                                       std::string_view address) override {
    if (Status s = ctx.err(); !s.ok()) return s;
    if (Status s = startWinsock(); !s.ok()) return s;
    std::string host;
    uint16_t port = 0;
    if (!splitDialAddress(address, host, port)) {
      return Status::error("dial " + std::string(address) + ": " + std::string(kInvalidAddress));
    }
    const auto lookupBegan = std::chrono::steady_clock::now();
    StatusOr<std::vector<SocketAddress>> addresses = resolveHost(ctx, options_, host, port);
    tracePhase(ctx, "lookup", lookupBegan, addresses.status());
    if (!addresses.ok()) {
      if (ctx.done()) return ctx.err();
      return Status::error("dial " + std::string(address) + ": " + addresses.status().message());
    }
    const auto connectBegan = std::chrono::steady_clock::now();
    StatusOr<std::unique_ptr<Conn>> conn = connectAny(ctx, *addresses);
    tracePhase(ctx, "connect", connectBegan, conn.status());
    return conn;
  }

  // Connects to each address in turn; the last failure when none answers.
  StatusOr<std::unique_ptr<Conn>> connectAny(const RequestContext& ctx,
                                             const std::vector<SocketAddress>& addresses) {
    StatusOr<std::unique_ptr<ContextEvent>> wake = ContextEvent::make(ctx);
    if (!wake.ok()) return wake.status();
    Status last;
    for (const SocketAddress& a : addresses) {
      StatusOr<Connected> connected = connectOne(ctx, **wake, a);
      if (connected.ok()) {
        return std::unique_ptr<Conn>(new SocketConn(ctx, std::move(wake).value(),
                                                    std::move(connected->event),
                                                    std::move(connected->socket)));
      }
      if (ctx.done()) return ctx.err();
      last = Status::error("dial " + describe(a) + ": " + connected.status().message());
    }
    return last;
  }

  TlsResult handshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                      const TlsSettings& settings) override {
    return schannelHandshake(ctx, std::move(transport), settings);
  }

 private:
  const WindowsNetworkOptions options_;
};

}  // namespace

std::unique_ptr<Network> makeWindowsNetwork(WindowsNetworkOptions options) {
  return std::make_unique<WindowsNetwork>(std::move(options));
}

std::unique_ptr<Network> makeNetwork() { return makeWindowsNetwork(WindowsNetworkOptions()); }

}  // namespace tarvix::platform
