// The contract every Network implementation keeps, run against each of them.
#include <gtest/gtest.h>

#include <thread>

#include "peers/loopback.h"
#include "platform/fake/fake_network.h"
#include "platform/network.h"
#include "platform/test_support.h"

namespace tarvix::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How late a failure may come after the moment that should end it. Generous,
// so that a loaded machine does not fail the test: it catches a wait that
// does not end (or ends only with some unrelated time-out); how promptly a
// deadline ends a probe is measured by the deadline benchmark.
constexpr auto kPromptly = 5s;

// The accepted end of a connection, as the test's server sees it.
class ServerSide {
 public:
  virtual ~ServerSide() = default;
  virtual bool write(const std::string& data) = 0;
  // Reads until `n` bytes or the end of the stream.
  virtual std::string read(size_t n) = 0;
};

class SocketServerSide : public ServerSide {
 public:
  SocketServerSide(peers::LoopbackServer& server, int fd) : server_(server), fd_(fd) {}
  ~SocketServerSide() override { server_.closeFd(fd_); }
  bool write(const std::string& data) override { return peers::writeAll(fd_, data); }
  std::string read(size_t n) override { return peers::readUpTo(fd_, n); }

 private:
  peers::LoopbackServer& server_;
  int fd_;
};

class ConnServerSide : public ServerSide {
 public:
  explicit ConnServerSide(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  bool write(const std::string& data) override { return conn_->write(data).ok(); }
  std::string read(size_t n) override {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      StatusOr<size_t> got = conn_->read(buf, std::min(sizeof buf, n - out.size()));
      if (!got.ok() || *got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }

 private:
  std::unique_ptr<Conn> conn_;
};

struct RealNetwork {
  // No name lookup leaves the machine.
  RealNetwork() : net(testing::makeLoopbackNetwork()) {}
  Network& get() { return *net; }
  std::string address() const { return server.address(); }
  std::unique_ptr<ServerSide> accept() {
    const int fd = server.acceptFd();
    return fd < 0 ? nullptr : std::make_unique<SocketServerSide>(server, fd);
  }
  std::vector<std::string> failingAddresses() const {
    return {"127.0.0.1:" + std::to_string(peers::freePort()),
            "no-such-host.test:443",
            "127.0.0.1",
            "[::1:443",
            "127.0.0.1:0",
            "127.0.0.1:70000"};
  }
  int accepted() const { return server.accepted(); }

  std::unique_ptr<Network> net;
  peers::LoopbackServer server;
};

struct InMemoryNetwork {
  InMemoryNetwork() : listener(net.listen("127.0.0.1:4000")) {}
  Network& get() { return net; }
  std::string address() const { return "127.0.0.1:4000"; }
  std::unique_ptr<ServerSide> accept() {
    std::unique_ptr<Conn> conn = listener->accept();
    return conn ? std::make_unique<ConnServerSide>(std::move(conn)) : nullptr;
  }
  std::vector<std::string> failingAddresses() const {
    return {"127.0.0.1:4001", "no-such-host.test:443"};
  }
  int accepted() const { return static_cast<int>(net.dials().size()); }

  FakeNetwork net;
  std::shared_ptr<FakeNetwork::Listener> listener;
};

template <typename Impl>
class NetworkContractTest : public ::testing::Test {
 protected:
  // Dials the test's server under `ctx` and accepts the other end.
  std::unique_ptr<Conn> connect(const RequestContext& ctx = RequestContext::background()) {
    StatusOr<std::unique_ptr<Conn>> conn = impl_.get().dial(ctx, impl_.address());
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    if (!conn.ok()) return nullptr;
    server_ = impl_.accept();
    EXPECT_TRUE(server_ != nullptr);
    return std::move(conn).value();
  }

  // Reads from `conn`, which must block, and returns the failure and how
  // long the read took.
  static std::pair<Status, Clock::duration> blockedRead(Conn& conn) {
    const auto start = Clock::now();
    char buf[16];
    StatusOr<size_t> got = conn.read(buf, sizeof buf);
    return {got.ok() ? Status() : got.status(), Clock::now() - start};
  }

  Impl impl_;
  std::unique_ptr<ServerSide> server_;
};

using Implementations = ::testing::Types<RealNetwork, InMemoryNetwork>;
TYPED_TEST_SUITE(NetworkContractTest, Implementations);

TYPED_TEST(NetworkContractTest, BytesArriveWholeAndInOrderBothWays) {
  std::unique_ptr<Conn> conn = this->connect();
  ASSERT_TRUE(conn && this->server_);
  std::string payload(64 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 256);
  ASSERT_TRUE(conn->write(payload).ok());
  EXPECT_EQ(this->server_->read(payload.size()), payload);

  ASSERT_TRUE(this->server_->write(payload));
  std::string back;
  char buf[3000];
  while (back.size() < payload.size()) {
    StatusOr<size_t> got = conn->read(buf, sizeof buf);
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_GT(*got, 0u);
    back.append(buf, *got);
  }
  EXPECT_EQ(back, payload);
}

TYPED_TEST(NetworkContractTest, ReadReturnsZeroOncePeerCloses) {
  std::unique_ptr<Conn> conn = this->connect();
  ASSERT_TRUE(conn && this->server_);
  ASSERT_TRUE(this->server_->write("bye"));
  this->server_.reset();
  std::string got;
  char buf[16];
  for (;;) {
    StatusOr<size_t> n = conn->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "bye");
  StatusOr<size_t> again = conn->read(buf, sizeof buf);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

TYPED_TEST(NetworkContractTest, DeadlineFailsABlockedReadPromptlyAndCanBeLifted) {
  std::unique_ptr<Conn> conn = this->connect();
  ASSERT_TRUE(conn && this->server_);
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 60ms).ok());
  auto [status, took] = this->blockedRead(*conn);
  EXPECT_EQ(status.message(), "i/o timeout");
  EXPECT_GE(took, 55ms);
  EXPECT_LT(took, 60ms + kPromptly);
  // A write past the deadline fails too.
  EXPECT_FALSE(conn->write("late").ok());

  // Lifting the deadline makes the connection usable again.
  ASSERT_TRUE(conn->setDeadline(std::nullopt).ok());
  ASSERT_TRUE(this->server_->write("x"));
  char c;
  StatusOr<size_t> got = conn->read(&c, 1);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(c, 'x');
}

TYPED_TEST(NetworkContractTest, SetDeadlineReachesAReadAlreadyWaiting) {
  std::unique_ptr<Conn> conn = this->connect();
  ASSERT_TRUE(conn && this->server_);
  // No deadline before the setter's: only it can end the read. The pause
  // lets the read start waiting first; should it start later, it still ends
  // by the same deadline, so the outcome does not depend on the timing.
  std::thread setter([&] {
    std::this_thread::sleep_for(100ms);
    conn->setDeadline(Clock::now() + 20ms).ignore();
  });
  auto [status, took] = this->blockedRead(*conn);
  setter.join();
  EXPECT_EQ(status.message(), "i/o timeout");
  EXPECT_LT(took, 120ms + kPromptly);
}

TYPED_TEST(NetworkContractTest, EndOfTheDialContextFailsABlockedRead) {
  {
    RequestContext ctx = RequestContext::background().withCancel();
    std::unique_ptr<Conn> conn = this->connect(ctx);
    ASSERT_TRUE(conn && this->server_);
    std::thread canceller([&] {
      std::this_thread::sleep_for(40ms);
      ctx.cancel();
    });
    auto [status, took] = this->blockedRead(*conn);
    canceller.join();
    EXPECT_EQ(status.message(), "context canceled");
    EXPECT_LT(took, 40ms + kPromptly);
    EXPECT_EQ(conn->write("after").message(), "context canceled");
  }
  {
    // Long enough for the dial to finish first on a loaded machine.
    RequestContext ctx = RequestContext::background().withTimeout(500ms);
    std::unique_ptr<Conn> conn = this->connect(ctx);
    ASSERT_TRUE(conn && this->server_);
    auto [status, took] = this->blockedRead(*conn);
    EXPECT_EQ(status.message(), "context deadline exceeded");
    EXPECT_LT(took, 500ms + kPromptly);
  }
}

TYPED_TEST(NetworkContractTest, FailedDialsReturnAnErrorAndNoConnection) {
  for (const std::string& address : this->impl_.failingAddresses()) {
    StatusOr<std::unique_ptr<Conn>> conn =
        this->impl_.get().dial(RequestContext::background(), address);
    ASSERT_FALSE(conn.ok()) << address;
    EXPECT_FALSE(conn.status().message().empty()) << address;
  }
}

TYPED_TEST(NetworkContractTest, DialWithAnEndedContextFailsAtOnce) {
  RequestContext ctx = RequestContext::background().withCancel();
  ctx.cancel();
  const auto start = Clock::now();
  StatusOr<std::unique_ptr<Conn>> conn = this->impl_.get().dial(ctx, this->impl_.address());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, kPromptly);

  RequestContext expired = RequestContext::background().withDeadline(Clock::now() - 1ms);
  conn = this->impl_.get().dial(expired, this->impl_.address());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "context deadline exceeded");
  // Neither reached the server.
  EXPECT_EQ(this->impl_.accepted(), 0);
}

TYPED_TEST(NetworkContractTest, HandshakeWithAnEndedContextFailsAndClosesTheTransport) {
  std::unique_ptr<Conn> conn = this->connect();
  ASSERT_TRUE(conn && this->server_);
  RequestContext ctx = RequestContext::background().withCancel();
  ctx.cancel();
  TlsResult result = this->impl_.get().handshake(ctx, std::move(conn), {"localhost", {"h2"}});
  EXPECT_EQ(result.status.message(), "context canceled");
  EXPECT_FALSE(result.verificationFailed);
  EXPECT_TRUE(result.peer.presented.empty());
  EXPECT_EQ(result.conn, nullptr);
  // The transport was closed: the server reads the end of the stream.
  EXPECT_EQ(this->server_->read(1), "");
}

}  // namespace
}  // namespace tarvix::platform
