// The contract every Network implementation keeps, run against each of them;
// then what the platform's own facility does with real TLS servers and name
// lookups, which the fake does not claim (it scripts handshakes and resolves
// nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// The platform's own facility, with the TLS peers and lookups of the
// platform it runs on.
struct NativeNetwork {
  // No name lookup leaves the machine.
  NativeNetwork() : net(testing::makeLoopbackNetwork()), facts(testing::tlsFacts()) {}
  std::unique_ptr<Network> net;
  testing::TlsFacts facts;
};

struct PlatformName {
  template <typename T>
  static std::string GetName(int) {
#ifdef _WIN32
    return "Windows";
#else
    return "Posix";
#endif
  }
};

const std::vector<std::string> kAlpn = {"h2", "http/1.1"};

// Reads until `n` bytes or the end of the stream.
std::string readSome(Conn& conn, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    StatusOr<size_t> got = conn.read(buf, std::min(sizeof buf, n - out.size()));
    if (!got.ok() || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// Records every byte written through it.
class RecordingConn : public Conn {
 public:
  RecordingConn(std::unique_ptr<Conn> inner, std::shared_ptr<std::string> written)
      : inner_(std::move(inner)), written_(std::move(written)) {}
  StatusOr<size_t> read(char* buf, size_t n) override { return inner_->read(buf, n); }
  Status write(std::string_view data) override {
    written_->append(data);
    return inner_->write(data);
  }
  Status setDeadline(std::optional<Clock::time_point> d) override { return inner_->setDeadline(d); }

 private:
  std::unique_ptr<Conn> inner_;
  std::shared_ptr<std::string> written_;
};

// The extensions of the first ClientHello a client sends, by type.
std::map<int, std::string> helloExtensions(const std::string& hello) {
  std::map<int, std::string> out;
  auto u8 = [&](size_t at) { return static_cast<unsigned char>(hello.at(at)); };
  auto u16 = [&](size_t at) { return u8(at) << 8 | u8(at + 1); };
  size_t at = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
  at += 1 + u8(at);            // session id
  at += 2 + u16(at);           // cipher suites
  at += 1 + u8(at);            // compression methods
  const size_t end = at + 2 + u16(at);
  for (at += 2; at + 4 <= end;) {
    const int type = u16(at);
    const size_t len = u16(at + 2);
    out[type] = hello.substr(at + 4, len);
    at += 4 + len;
  }
  return out;
}

template <typename Impl>
class NativeNetworkTest : public ::testing::Test {
 protected:
  // The peers are set up before any handshake of the process.
  static void SetUpTestSuite() { testing::tlsPeers(); }

  Network& net() { return *impl_.net; }
  const testing::TlsFacts& facts() const { return impl_.facts; }
  static testing::TlsPeers& peers() { return testing::tlsPeers(); }
  static std::string der(const std::string& name) { return peers().der(name); }
  static std::string server(const std::string& name) { return peers().server(name); }

  TlsResult handshake(const std::string& address, const std::string& serverName,
                      const RequestContext& ctx = RequestContext::background()) {
    return handshake(address, {serverName, kAlpn}, ctx);
  }

  TlsResult handshake(const std::string& address, const TlsSettings& settings,
                      const RequestContext& ctx = RequestContext::background()) {
    StatusOr<std::unique_ptr<Conn>> conn = net().dial(RequestContext::background(), address);
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    if (!conn.ok()) {
      TlsResult failed;
      failed.status = conn.status();
      return failed;
    }
    return net().handshake(ctx, std::move(conn).value(), settings);
  }

  Impl impl_;
};

#define REQUIRE_TLS_PEERS()                                                                \
  do {                                                                                     \
    if (!this->peers().unavailable().empty()) GTEST_SKIP() << this->peers().unavailable(); \
  } while (0)

// The TLS client: what it reports of the server's certificates, what it
// refuses, what it sends, and how a handshake ends.
template <typename Impl>
class TlsContractTest : public NativeNetworkTest<Impl> {};
TYPED_TEST_SUITE(TlsContractTest, ::testing::Types<NativeNetwork>, PlatformName);

TYPED_TEST(TlsContractTest, TrustedServerGivesItsCertificatesAsSentTheVerifiedPathAndTheVersion) {
  REQUIRE_TLS_PEERS();
  const std::string chained = this->der("chained"), inter = this->der("inter"),
                    unrelated = this->der("unrelated");
  struct Case {
    std::string server;
    std::vector<std::string> protocols;
    std::vector<std::string> asSent;
    std::vector<std::string> inChainOrder;
  } cases[] = {
      {"chained", this->facts().defaultProtocols, {chained, inter}, {chained, inter}},
      // Out of chain order, with a stranger in the middle.
      {"ordered",
       this->facts().defaultProtocols,
       {chained, unrelated, inter},
       {chained, inter, unrelated}},
      {"tls12", {"TLS 1.2"}, {chained, inter}, {chained, inter}},
  };
  for (const Case& c : cases) {
    TlsResult result = this->handshake(this->server(c.server), "localhost");
    ASSERT_TRUE(result.status.ok()) << c.server << ": " << result.status.message();
    EXPECT_FALSE(result.verificationFailed);
    EXPECT_TRUE(std::find(c.protocols.begin(), c.protocols.end(), result.peer.protocol) !=
                c.protocols.end())
        << c.server << ": " << result.peer.protocol;
    if (result.peer.protocol == "TLS 1.3" && this->facts().tls13ListsInChainOrder) {
      EXPECT_EQ(result.peer.presented, c.inChainOrder) << c.server;
    } else {
      EXPECT_EQ(result.peer.presented, c.asSent) << c.server;
    }
    EXPECT_EQ(result.peer.verifiedChains,
              (std::vector<std::vector<std::string>>{{chained, inter, this->der("ca")}}))
        << c.server;
    // Bytes pass both ways (s_server -rev answers each line reversed).
    ASSERT_NE(result.conn, nullptr);
    ASSERT_TRUE(result.conn->write("hello\n").ok());
    EXPECT_EQ(readSome(*result.conn, 6), "olleh\n") << c.server;
  }
}

TYPED_TEST(TlsContractTest, Tls13IsNegotiatedWhereTheSystemHasIt) {
  REQUIRE_TLS_PEERS();
  if (!this->facts().noTls13.empty()) GTEST_SKIP() << this->facts().noTls13;
  TlsResult result = this->handshake(this->server("tls13"), "localhost");
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.peer.protocol, "TLS 1.3");
  EXPECT_EQ(result.peer.presented,
            (std::vector<std::string>{this->der("chained"), this->der("inter")}));
  EXPECT_EQ(result.peer.verifiedChains,
            (std::vector<std::vector<std::string>>{
                {this->der("chained"), this->der("inter"), this->der("ca")}}));
  ASSERT_NE(result.conn, nullptr);
  ASSERT_TRUE(result.conn->write("hello\n").ok());
  EXPECT_EQ(readSome(*result.conn, 6), "olleh\n");
}

TYPED_TEST(TlsContractTest, ChainMissingItsIntermediateIsRefusedWithoutFetchingIt) {
  REQUIRE_TLS_PEERS();
  // The leaf names where its issuer's certificate can be fetched (an HTTP
  // server on loopback that has it); the server does not send it.
  TlsResult result = this->handshake(this->server("aia"), "localhost");
  EXPECT_FALSE(result.status.ok());
  EXPECT_TRUE(result.verificationFailed) << result.status.message();
  EXPECT_EQ(result.peer.presented, std::vector<std::string>{this->der("aialeaf")});
  EXPECT_EQ(result.conn, nullptr);
  // Nothing asked the HTTP server for it.
  EXPECT_EQ(this->peers().log("aia-http").find("GET /inter.der"), std::string::npos)
      << this->peers().log("aia-http");
}

TYPED_TEST(TlsContractTest, LargeCertificateListsAreTakenWhole) {
  REQUIRE_TLS_PEERS();
  // Lists of the size the caller says it reports are taken whole. A leaf of
  // 120000 bytes is over OpenSSL's default limit of 100 KiB.
  TlsResult huge =
      this->handshake(this->server("hugeleaf"), TlsSettings{"localhost", kAlpn, 1, 120000});
  ASSERT_TRUE(huge.status.ok()) << huge.status.message();
  EXPECT_EQ(huge.peer.presented, std::vector<std::string>{this->der("hugeleaf")});
  // 17 certificates of 65536 bytes: 1.1 MB. (SChannel's limit on a
  // handshake message is the machine's setting, not the connection's.)
  if (!this->facts().noLargestList.empty()) GTEST_SKIP() << this->facts().noLargestList;
  TlsResult longest =
      this->handshake(this->server("maxchain"), TlsSettings{"localhost", kAlpn, 17, 65536});
  ASSERT_TRUE(longest.status.ok()) << longest.status.message();
  ASSERT_EQ(longest.peer.presented.size(), 17u);
  EXPECT_EQ(longest.peer.presented[0], this->der("maxleaf"));
}

TYPED_TEST(TlsContractTest, CertificateThatFailsVerificationIsStillReported) {
  REQUIRE_TLS_PEERS();
  struct Case {
    std::string name;
    std::string serverName;
    std::string reason;  // the start of the failure's text
  } cases[] = {
      {"expired", "localhost", "certificate verify failed: "},
      {"selfsigned", "localhost", "certificate verify failed: "},
      {"wrongname", "localhost", "certificate verify failed: "},
      {"nameonly", "127.0.0.1", this->facts().addressNotInCertificate},
  };
  for (const Case& c : cases) {
    TlsResult result = this->handshake(this->server(c.name), c.serverName);
    EXPECT_FALSE(result.status.ok()) << c.name;
    EXPECT_TRUE(result.verificationFailed) << c.name << ": " << result.status.message();
    EXPECT_EQ(result.status.message().substr(0, c.reason.size()), c.reason) << c.name;
    EXPECT_EQ(result.peer.presented, std::vector<std::string>{this->der(c.name)}) << c.name;
    EXPECT_TRUE(result.peer.verifiedChains.empty()) << c.name;
    EXPECT_EQ(result.peer.protocol, "") << c.name;
    EXPECT_EQ(result.conn, nullptr) << c.name;
  }
}

TYPED_TEST(TlsContractTest, AddressCertificateVerifiesWhenDialledByAddress) {
  REQUIRE_TLS_PEERS();
  for (const auto& [name, host] :
       {std::pair<std::string, std::string>{"iponly4", "127.0.0.1"}, {"iponly6", "::1"}}) {
    TlsResult result = this->handshake(this->server(name), host);
    ASSERT_TRUE(result.status.ok()) << host << ": " << result.status.message();
    EXPECT_EQ(result.peer.presented, std::vector<std::string>{this->der("iponly")});
  }
}

TYPED_TEST(TlsContractTest, ServerOfferingOnlyTls11Fails) {
  REQUIRE_TLS_PEERS();
  TlsResult result = this->handshake(this->server("tls11"), "localhost");
  EXPECT_FALSE(result.status.ok());
  EXPECT_FALSE(result.verificationFailed);
  EXPECT_TRUE(result.peer.presented.empty());
  EXPECT_EQ(result.conn, nullptr);
}

TYPED_TEST(TlsContractTest, HandshakeRunsOverATlsConnectionToAProxy) {
  REQUIRE_TLS_PEERS();
  StatusOr<std::unique_ptr<Conn>> tcp =
      this->net().dial(RequestContext::background(), this->server("stunnel"));
  ASSERT_TRUE(tcp.ok()) << tcp.status().message();
  TlsResult outer = this->net().handshake(RequestContext::background(), std::move(tcp).value(),
                                          {"127.0.0.1", {}});
  ASSERT_TRUE(outer.status.ok()) << outer.status.message();
  EXPECT_EQ(outer.peer.presented, std::vector<std::string>{this->der("proxy")});

  TlsResult inner = this->net().handshake(RequestContext::background(), std::move(outer.conn),
                                          {"localhost", kAlpn});
  ASSERT_TRUE(inner.status.ok()) << inner.status.message();
  EXPECT_EQ(inner.peer.presented, std::vector<std::string>{this->der("origin")});
  ASSERT_TRUE(inner.conn->write("tunnel\n").ok());
  EXPECT_EQ(readSome(*inner.conn, 7), "lennut\n");
}

TYPED_TEST(TlsContractTest, ClosingATlsConnectionSendsNoClosureAlert) {
  REQUIRE_TLS_PEERS();
  StatusOr<std::unique_ptr<Conn>> tcp =
      this->net().dial(RequestContext::background(), this->server("chained"));
  ASSERT_TRUE(tcp.ok());
  auto written = std::make_shared<std::string>();
  TlsResult result = this->net().handshake(
      RequestContext::background(),
      std::make_unique<RecordingConn>(std::move(tcp).value(), written), {"localhost", kAlpn});
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  const size_t afterHandshake = written->size();
  result.conn.reset();
  EXPECT_EQ(written->size(), afterHandshake);
}

TYPED_TEST(TlsContractTest, ClientHelloNamesOnlyDnsNamesOffersAlpnAndNoResumption) {
  constexpr int kServerName = 0, kAlpnExt = 16, kSessionTicket = 35, kPreSharedKey = 41;
  struct Case {
    std::string serverName;
    bool sni;
  } cases[] = {{"localhost", true}, {"Example.TEST", true}, {"127.0.0.1", false}, {"::1", false}};
  for (const Case& c : cases) {
    // Twice: the second handshake to the same name offers nothing from the first.
    for (int round = 0; round < 2; ++round) {
      std::string hello;
      // Ended by the server once it has the hello.
      RequestContext ctx = RequestContext::background().withCancel();
      auto capture = std::make_unique<peers::LoopbackServer>("127.0.0.1", [&](int fd) {
        hello = peers::readUpTo(fd, 5);  // the record header gives the length
        if (hello.size() == 5) {
          hello += peers::readUpTo(
              fd, static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4]));
        }
        ctx.cancel();
      });
      TlsResult result = this->handshake(capture->address(), c.serverName, ctx);
      EXPECT_FALSE(result.status.ok());
      capture.reset();  // joins the handler
      ASSERT_GT(hello.size(), 60u) << c.serverName;
      const size_t sessionIdLength = static_cast<unsigned char>(hello[5 + 4 + 2 + 32]);
      const std::map<int, std::string> ext = helloExtensions(hello);
      EXPECT_EQ(ext.count(kServerName), c.sni ? 1u : 0u) << c.serverName;
      if (c.sni) {
        EXPECT_NE(ext.at(kServerName).find(c.serverName), std::string::npos) << c.serverName;
      }
      ASSERT_EQ(ext.count(kAlpnExt), 1u) << c.serverName;
      EXPECT_EQ(ext.at(kAlpnExt), std::string("\x00\x0c\x02h2\x08http/1.1", 14)) << c.serverName;
      // No resumption state: no ticket, no pre-shared key, no session id
      // (where the platform sends none for other reasons).
      EXPECT_EQ(ext.count(kSessionTicket) ? ext.at(kSessionTicket) : "", "") << c.serverName;
      if (this->facts().helloWithoutTicketExtension) {
        EXPECT_EQ(ext.count(kSessionTicket), 0u) << c.serverName;
      }
      EXPECT_EQ(ext.count(kPreSharedKey), 0u) << c.serverName;
      if (this->facts().helloWithoutSessionId) {
        EXPECT_EQ(sessionIdLength, 0u) << c.serverName;
      }
    }
  }
}

TYPED_TEST(TlsContractTest, SilentServerEndsTheHandshakeAtTheDeadlineOrCancellation) {
  peers::LoopbackServer silent;
  {
    const auto start = Clock::now();
    TlsResult result = this->handshake(silent.address(), "localhost",
                                       RequestContext::background().withTimeout(150ms));
    const auto took = Clock::now() - start;
    EXPECT_EQ(result.status.message(), "context deadline exceeded");
    EXPECT_GE(took, 145ms);
    EXPECT_LT(took, 150ms + kPromptly);
  }
  {
    RequestContext ctx = RequestContext::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(60ms);
      ctx.cancel();
    });
    const auto start = Clock::now();
    TlsResult result = this->handshake(silent.address(), "localhost", ctx);
    canceller.join();
    EXPECT_EQ(result.status.message(), "context canceled");
    EXPECT_LT(Clock::now() - start, 60ms + kPromptly);
  }
}

// Name lookups before a dial.
template <typename Impl>
class NameLookupContractTest : public NativeNetworkTest<Impl> {};
TYPED_TEST_SUITE(NameLookupContractTest, ::testing::Types<NativeNetwork>, PlatformName);

TYPED_TEST(NameLookupContractTest, LocalhostResolvesFromTheHostsFileAndIpv6LiteralsDial) {
  peers::LoopbackServer v4("127.0.0.1");
  peers::LoopbackServer v6("::1");
  std::unique_ptr<Network> system = testing::makeHostsFileNetwork();
  for (const std::string& address :
       {"localhost:" + std::to_string(v4.port()), "[::1]:" + std::to_string(v6.port())}) {
    StatusOr<std::unique_ptr<Conn>> conn = system->dial(RequestContext::background(), address);
    EXPECT_TRUE(conn.ok()) << address << ": " << conn.status().message();
  }
  EXPECT_GE(v4.acceptFd(), 0);
  EXPECT_GE(v6.acceptFd(), 0);
}

TYPED_TEST(NameLookupContractTest, EachResolvedAddressIsTriedInTurn) {
  // 127.0.0.3 comes first and refuses (nothing listens there; 127.0.0.1 may
  // well have a listener on the same port: other tests run at the same
  // time); the server listens on 127.0.0.2.
  peers::LoopbackServer server("127.0.0.2");
  const std::string port = std::to_string(server.port());
  {
    testing::LookupNetwork two =
        testing::makeNetworkAnswering("two.test", {"127.0.0.3", "127.0.0.2"});
    StatusOr<std::unique_ptr<Conn>> conn =
        two.net->dial(RequestContext::background(), "two.test:" + port);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    EXPECT_GE(server.acceptFd(), 0);
  }
  {
    testing::LookupNetwork one = testing::makeNetworkAnswering("one.test", {"127.0.0.3"});
    StatusOr<std::unique_ptr<Conn>> conn =
        one.net->dial(RequestContext::background(), "one.test:" + port);
    ASSERT_FALSE(conn.ok());
    const std::string prefix = "dial 127.0.0.3:" + port + ": ";
    EXPECT_EQ(conn.status().message().rfind(prefix, 0), 0u) << conn.status().message();
    if (!this->facts().refused.empty()) {
      EXPECT_EQ(conn.status().message(), prefix + this->facts().refused);
    }
  }
}

TYPED_TEST(NameLookupContractTest, ResolutionIsAbandonedWhenTheContextEnds) {
  testing::LookupNetwork slow = testing::makeNetworkWithSilentLookups();
  {
    RequestContext ctx = RequestContext::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(60ms);
      ctx.cancel();
    });
    const auto start = Clock::now();
    StatusOr<std::unique_ptr<Conn>> conn = slow.net->dial(ctx, "slow.test:443");
    canceller.join();
    EXPECT_EQ(conn.status().message(), "context canceled");
    EXPECT_LT(Clock::now() - start, 60ms + kPromptly);
  }
  {
    const auto start = Clock::now();
    StatusOr<std::unique_ptr<Conn>> conn =
        slow.net->dial(RequestContext::background().withTimeout(80ms), "slow.test:443");
    EXPECT_EQ(conn.status().message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 80ms + kPromptly);
  }
}

}  // namespace
}  // namespace tarvix::platform
