// The Windows network facility against real peers on loopback. The TLS
// servers (openssl s_server and stunnel with certificates made for the run)
// are started outside the test binary by the test script, which names the
// file describing them in TARVIX_TLS_PEERS; without it the TLS tests skip.
// The test authority is added to the machine's ROOT store on loading that
// file; the script removes it after the run.
#include "platform/windows/network_windows.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "peers/loopback.h"
#include "peers/tls_peers_file.h"
#include "platform/test_support.h"
#include "platform/windows/tls_schannel.h"

namespace tarvix::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How late a failure may come after the moment that should end it: generous,
// so that a loaded machine does not fail the test. It catches a wait that
// does not end; the deadline benchmark holds the tight figure.
constexpr auto kPromptly = 5s;
const std::vector<std::string> kAlpn = {"h2", "http/1.1"};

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

class WindowsNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new peers::TlsPeersFile(peers::TlsPeersFile::load()); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  WindowsNetworkTest() : net_(testing::makeLoopbackNetwork()) {}

  bool havePeers() const { return peers_->available(); }
  static std::string der(const std::string& name) { return peers_->der(name); }
  static std::string server(const std::string& name) { return peers_->server(name); }

  TlsResult handshake(const std::string& address, const std::string& serverName,
                      const RequestContext& ctx = RequestContext::background()) {
    StatusOr<std::unique_ptr<Conn>> conn = net_->dial(RequestContext::background(), address);
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    if (!conn.ok()) {
      TlsResult failed;
      failed.status = conn.status();
      return failed;
    }
    return net_->handshake(ctx, std::move(conn).value(), {serverName, kAlpn});
  }

  static peers::TlsPeersFile* peers_;
  std::unique_ptr<Network> net_;
};

peers::TlsPeersFile* WindowsNetworkTest::peers_ = nullptr;

#define REQUIRE_PEERS()                                     \
  do {                                                      \
    if (!havePeers()) GTEST_SKIP() << peers_->skipReason(); \
  } while (0)

TEST_F(WindowsNetworkTest, TrustedServerGivesItsCertificatesAsSentTheVerifiedPathAndTheVersion) {
  REQUIRE_PEERS();
  struct Case {
    std::string server;
    std::vector<std::string> presented;
  } cases[] = {
      {"chained", {der("chained"), der("inter")}},
      // Out of chain order, with a stranger in the middle.
      {"ordered", {der("chained"), der("unrelated"), der("inter")}},
  };
  for (const Case& c : cases) {
    TlsResult result = handshake(server(c.server), "localhost");
    ASSERT_TRUE(result.status.ok()) << c.server << ": " << result.status.message();
    EXPECT_FALSE(result.verificationFailed);
    if (testing::runningUnderWine()) {
      EXPECT_EQ(result.peer.protocol, "TLS 1.2") << c.server;
    } else {
      EXPECT_TRUE(result.peer.protocol == "TLS 1.2" || result.peer.protocol == "TLS 1.3");
    }
    if (result.peer.protocol == "TLS 1.3") {
      // The Certificate message is encrypted: the list comes from SChannel's
      // store, in chain order rather than the order sent.
      EXPECT_EQ(result.peer.presented,
                orderAsSent(c.presented[0], {c.presented.begin() + 1, c.presented.end()}))
          << c.server;
    } else {
      EXPECT_EQ(result.peer.presented, c.presented) << c.server;
    }
    EXPECT_EQ(result.peer.verifiedChains,
              (std::vector<std::vector<std::string>>{{der("chained"), der("inter"), der("ca")}}))
        << c.server;
    // Bytes pass both ways (s_server -rev answers each line reversed).
    ASSERT_NE(result.conn, nullptr);
    ASSERT_TRUE(result.conn->write("hello\n").ok());
    EXPECT_EQ(readSome(*result.conn, 6), "olleh\n") << c.server;
  }
}

TEST_F(WindowsNetworkTest, CertificatesFromTheStoreAreOrderedAsServersAreAskedToSendThem) {
  REQUIRE_PEERS();
  const std::string notACertificate = "not a certificate";
  const struct {
    const char* label;
    std::string leaf;
    std::vector<std::string> others;
    std::vector<std::string> ordered;
  } kCases[] = {
      {"leaf alone", der("chained"), {}, {der("chained")}},
      {"chain scrambled, a stranger first",
       der("chained"),
       {der("ca"), der("unrelated"), der("inter")},
       {der("chained"), der("inter"), der("ca"), der("unrelated")}},
      {"issuer missing: the rest as given",
       der("chained"),
       {der("unrelated"), der("ca")},
       {der("chained"), der("unrelated"), der("ca")}},
      // "leaf" bears the self-signed one's name as its subject.
      {"a self-signed leaf ends its chain at once",
       der("selfsigned"),
       {der("ca"), der("leaf")},
       {der("selfsigned"), der("ca"), der("leaf")}},
      {"what does not parse goes with the rest",
       der("chained"),
       {notACertificate, der("inter")},
       {der("chained"), der("inter"), notACertificate}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(orderAsSent(c.leaf, c.others), c.ordered) << c.label;
  }
}

TEST_F(WindowsNetworkTest, ChainMissingItsIntermediateIsRefusedWithoutFetchingIt) {
  REQUIRE_PEERS();
  // The leaf names where its issuer's certificate can be fetched (an HTTP
  // server on loopback that has it); the server does not send it.
  TlsResult result = handshake(server("aia"), "localhost");
  EXPECT_FALSE(result.status.ok());
  EXPECT_TRUE(result.verificationFailed) << result.status.message();
  EXPECT_EQ(result.peer.presented, std::vector<std::string>{der("aialeaf")});
  EXPECT_EQ(result.conn, nullptr);
  // Nothing asked the HTTP server for it.
  EXPECT_EQ(peers_->log("aia-http").find("GET /inter.der"), std::string::npos)
      << peers_->log("aia-http");
}

TEST_F(WindowsNetworkTest, LargeCertificateListsAreTakenWhole) {
  REQUIRE_PEERS();
  // Over OpenSSL's default limit of 100 KiB.
  TlsResult huge = handshake(server("hugeleaf"), "localhost");
  ASSERT_TRUE(huge.status.ok()) << huge.status.message();
  EXPECT_EQ(huge.peer.presented, std::vector<std::string>{der("hugeleaf")});
  // 1.1 MB: what the host takes on Linux. SChannel's limit on a handshake
  // message is the machine's setting, not the connection's.
  if (testing::runningUnderWine()) {
    GTEST_SKIP() << "Wine's SChannel (GnuTLS) refuses a handshake message over 128 KiB";
  }
  TlsResult longest = handshake(server("maxchain"), "localhost");
  ASSERT_TRUE(longest.status.ok()) << longest.status.message();
  ASSERT_EQ(longest.peer.presented.size(), 17u);
  EXPECT_EQ(longest.peer.presented[0], der("maxleaf"));
}

TEST_F(WindowsNetworkTest, Tls13IsNegotiatedWhereTheSystemHasIt) {
  REQUIRE_PEERS();
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine's SChannel has no TLS 1.3";
  TlsResult result = handshake(server("tls13"), "localhost");
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.peer.protocol, "TLS 1.3");
  EXPECT_EQ(result.peer.verifiedChains,
            (std::vector<std::vector<std::string>>{{der("chained"), der("inter"), der("ca")}}));
}

TEST_F(WindowsNetworkTest, CertificateThatFailsVerificationIsStillReported) {
  REQUIRE_PEERS();
  struct Case {
    std::string name;
    std::string serverName;
    std::string reason;
  } cases[] = {
      {"expired", "localhost", "certificate verify failed: "},
      {"selfsigned", "localhost", "certificate verify failed: "},
      {"wrongname", "localhost", "certificate verify failed: "},
      {"nameonly", "127.0.0.1",
       "certificate verify failed: certificate is not valid for the address 127.0.0.1"},
  };
  for (const Case& c : cases) {
    TlsResult result = handshake(server(c.name), c.serverName);
    EXPECT_FALSE(result.status.ok()) << c.name;
    EXPECT_TRUE(result.verificationFailed) << c.name << ": " << result.status.message();
    EXPECT_EQ(result.status.message().substr(0, c.reason.size()), c.reason) << c.name;
    EXPECT_EQ(result.peer.presented, std::vector<std::string>{der(c.name)}) << c.name;
    EXPECT_TRUE(result.peer.verifiedChains.empty()) << c.name;
    EXPECT_EQ(result.peer.protocol, "") << c.name;
    EXPECT_EQ(result.conn, nullptr) << c.name;
  }
}

TEST_F(WindowsNetworkTest, AddressCertificateVerifiesWhenDialledByAddress) {
  REQUIRE_PEERS();
  for (const auto& [name, host] :
       {std::pair<std::string, std::string>{"iponly4", "127.0.0.1"}, {"iponly6", "::1"}}) {
    TlsResult result = handshake(server(name), host);
    ASSERT_TRUE(result.status.ok()) << host << ": " << result.status.message();
    EXPECT_EQ(result.peer.presented, std::vector<std::string>{der("iponly")});
  }
}

TEST_F(WindowsNetworkTest, ServerOfferingOnlyTls11Fails) {
  REQUIRE_PEERS();
  TlsResult result = handshake(server("tls11"), "localhost");
  EXPECT_FALSE(result.status.ok());
  EXPECT_FALSE(result.verificationFailed);
  EXPECT_TRUE(result.peer.presented.empty());
  EXPECT_EQ(result.conn, nullptr);
}

TEST_F(WindowsNetworkTest, HandshakeRunsOverATlsConnectionToAProxy) {
  REQUIRE_PEERS();
  StatusOr<std::unique_ptr<Conn>> tcp = net_->dial(RequestContext::background(), server("stunnel"));
  ASSERT_TRUE(tcp.ok()) << tcp.status().message();
  TlsResult outer =
      net_->handshake(RequestContext::background(), std::move(tcp).value(), {"127.0.0.1", {}});
  ASSERT_TRUE(outer.status.ok()) << outer.status.message();
  EXPECT_EQ(outer.peer.presented, std::vector<std::string>{der("proxy")});

  TlsResult inner =
      net_->handshake(RequestContext::background(), std::move(outer.conn), {"localhost", kAlpn});
  ASSERT_TRUE(inner.status.ok()) << inner.status.message();
  EXPECT_EQ(inner.peer.presented, std::vector<std::string>{der("origin")});
  ASSERT_TRUE(inner.conn->write("tunnel\n").ok());
  EXPECT_EQ(readSome(*inner.conn, 7), "lennut\n");
}

TEST_F(WindowsNetworkTest, ClosingATlsConnectionSendsNoClosureAlert) {
  REQUIRE_PEERS();
  StatusOr<std::unique_ptr<Conn>> tcp = net_->dial(RequestContext::background(), server("chained"));
  ASSERT_TRUE(tcp.ok());
  auto written = std::make_shared<std::string>();
  TlsResult result = net_->handshake(
      RequestContext::background(),
      std::make_unique<RecordingConn>(std::move(tcp).value(), written), {"localhost", kAlpn});
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  const size_t afterHandshake = written->size();
  result.conn.reset();
  EXPECT_EQ(written->size(), afterHandshake);
}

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

TEST_F(WindowsNetworkTest, ClientHelloNamesOnlyDnsNamesOffersAlpnAndNoResumption) {
  constexpr int kServerName = 0, kAlpnExt = 16, kSessionTicket = 35, kPreSharedKey = 41;
  struct Case {
    std::string serverName;
    bool sni;
  } cases[] = {{"localhost", true}, {"Example.TEST", true}, {"127.0.0.1", false}, {"::1", false}};
  for (const Case& c : cases) {
    // Twice: the second handshake to the same name offers nothing from the first.
    for (int round = 0; round < 2; ++round) {
      std::string hello;
      auto capture = std::make_unique<peers::LoopbackServer>("127.0.0.1", [&](int fd) {
        hello = peers::readUpTo(fd, 5);  // the record header gives the length
        if (hello.size() == 5) {
          hello += peers::readUpTo(
              fd, static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4]));
        }
      });
      TlsResult result = handshake(capture->address(), c.serverName,
                                   RequestContext::background().withTimeout(300ms));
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
      // No resumption state: no ticket, no pre-shared key, no session id.
      EXPECT_EQ(ext.count(kSessionTicket) ? ext.at(kSessionTicket) : "", "") << c.serverName;
      EXPECT_EQ(ext.count(kPreSharedKey), 0u) << c.serverName;
      EXPECT_EQ(sessionIdLength, 0u) << c.serverName;
    }
  }
}

TEST_F(WindowsNetworkTest, SilentServerEndsTheHandshakeAtTheDeadlineOrCancellation) {
  peers::LoopbackServer silent;
  {
    const auto start = Clock::now();
    TlsResult result =
        handshake(silent.address(), "localhost", RequestContext::background().withTimeout(150ms));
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
    TlsResult result = handshake(silent.address(), "localhost", ctx);
    canceller.join();
    EXPECT_EQ(result.status.message(), "context canceled");
    EXPECT_LT(Clock::now() - start, 60ms + kPromptly);
  }
}

TEST_F(WindowsNetworkTest, LocalhostResolvesFromTheHostsFileAndIpv6LiteralsDial) {
  peers::LoopbackServer v4("127.0.0.1");
  peers::LoopbackServer v6("::1");
  // The system's own lookup (the hosts file answers for localhost).
  std::unique_ptr<Network> system = makeWindowsNetwork({});
  for (const std::string& address :
       {"localhost:" + std::to_string(v4.port()), "[::1]:" + std::to_string(v6.port())}) {
    StatusOr<std::unique_ptr<Conn>> conn = system->dial(RequestContext::background(), address);
    EXPECT_TRUE(conn.ok()) << address << ": " << conn.status().message();
  }
  EXPECT_GE(v4.acceptFd(), 0);
  EXPECT_GE(v6.acceptFd(), 0);
}

TEST_F(WindowsNetworkTest, EachResolvedAddressIsTriedInTurn) {
  // Nothing listens on 127.0.0.3 (127.0.0.1 may well have a listener on the
  // same port: other tests run at the same time).
  peers::LoopbackServer server("127.0.0.2");
  const std::string port = std::to_string(server.port());
  auto answering = [](std::vector<std::string> addresses) {
    WindowsNetworkOptions options;
    options.lookup = [addresses](const std::string&) -> StatusOr<std::vector<std::string>> {
      return addresses;
    };
    return makeWindowsNetwork(std::move(options));
  };
  StatusOr<std::unique_ptr<Conn>> conn =
      answering({"127.0.0.3", "127.0.0.2"})->dial(RequestContext::background(), "two.test:" + port);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_GE(server.acceptFd(), 0);

  conn = answering({"127.0.0.3"})->dial(RequestContext::background(), "one.test:" + port);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message().rfind("dial 127.0.0.3:" + port + ": ", 0), 0u)
      << conn.status().message();
}

TEST_F(WindowsNetworkTest, ResolutionIsAbandonedWhenTheContextEnds) {
  // A lookup that answers only after the test has given up on it.
  WindowsNetworkOptions options;
  options.lookup = [](const std::string&) -> StatusOr<std::vector<std::string>> {
    std::this_thread::sleep_for(2s);
    return Status::error("too late");
  };
  std::unique_ptr<Network> net = makeWindowsNetwork(std::move(options));
  {
    RequestContext ctx = RequestContext::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(60ms);
      ctx.cancel();
    });
    const auto start = Clock::now();
    StatusOr<std::unique_ptr<Conn>> conn = net->dial(ctx, "slow.test:443");
    canceller.join();
    EXPECT_EQ(conn.status().message(), "context canceled");
    EXPECT_LT(Clock::now() - start, 60ms + kPromptly);
  }
  {
    const auto start = Clock::now();
    StatusOr<std::unique_ptr<Conn>> conn =
        net->dial(RequestContext::background().withTimeout(80ms), "slow.test:443");
    EXPECT_EQ(conn.status().message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 80ms + kPromptly);
  }
}

}  // namespace
}  // namespace tarvix::platform
