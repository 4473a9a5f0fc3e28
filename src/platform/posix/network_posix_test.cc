// The POSIX network facility against real peers on loopback: name
// resolution, and TLS handshakes with openssl s_server and stunnel using
// certificates made for the test.
#include "platform/posix/network_posix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "peers/loopback.h"
#include "peers/pki.h"
#include "peers/servers.h"

namespace tarvix::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using peers::CertFiles;
using peers::CertOptions;
using peers::Peer;
using peers::TestPki;

// How late a failure may come after the moment that should end it: generous,
// so that a loaded machine does not fail the test. It catches a wait that
// does not end; the deadline benchmark holds the tight figure.
constexpr auto kPromptly = 5s;

const std::vector<std::string> kAlpn = {"h2", "http/1.1"};

// A UDP socket on loopback that receives name queries and never answers.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentNameServer() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A name server on loopback that answers A queries for one name with fixed
// addresses, in order, and every other query with no answer.
class LoopbackNameServer {
 public:
  LoopbackNameServer(std::string name, std::vector<std::string> addresses)
      : name_(std::move(name)), addresses_(std::move(addresses)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      char q[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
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
          answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
          answer.append(reinterpret_cast<const char*>(&addr), 4);
          ++count;
        }
      }
      answer[7] = static_cast<char>(count);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  std::string name_;
  std::vector<std::string> addresses_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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

class PosixNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestPki::shared(); }

  PosixNetworkTest()
      : pki_(TestPki::shared()),
        net_(makePosixNetwork({"127.0.0.1:" + std::to_string(peers::freePort())})) {}

  Peer server(const CertFiles& cert, peers::TlsServerOptions options = {}) {
    options.cert = cert.cert;
    options.key = cert.key;
    return peers::startTlsServer(pki_.dir(), options);
  }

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

  TestPki& pki_;
  std::unique_ptr<Network> net_;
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

TEST_F(PosixNetworkTest, TrustedServerGivesItsChainTheVerifiedPathAndTheVersion) {
  const CertFiles& inter = pki_.issue(
      "inter",
      {.commonName = "Test Intermediate", .dnsNames = {}, .ipAddresses = {}, .isCa = true});
  const CertFiles& leaf = pki_.issue("chained", {.issuer = &inter});
  struct Case {
    bool tls13;
    std::string protocol;
  } cases[] = {{true, "TLS 1.3"}, {false, "TLS 1.2"}};
  for (const Case& c : cases) {
    peers::TlsServerOptions options;
    options.chain = inter.cert;
    if (c.tls13) {
      options.tls13Only = true;
    } else {
      options.tls12Only = true;
    }
    Peer origin = server(leaf, options);
    TlsResult result = handshake(origin.address(), "localhost");
    ASSERT_TRUE(result.status.ok()) << result.status.message();
    EXPECT_FALSE(result.verificationFailed);
    EXPECT_EQ(result.peer.protocol, c.protocol);
    EXPECT_EQ(result.peer.presented, (std::vector<std::string>{leaf.der, inter.der}));
    EXPECT_EQ(result.peer.verifiedChains,
              (std::vector<std::vector<std::string>>{{leaf.der, inter.der, pki_.ca().der}}));
    // Bytes pass both ways through the TLS connection (s_server -rev answers
    // each line reversed).
    ASSERT_NE(result.conn, nullptr);
    ASSERT_TRUE(result.conn->write("hello\n").ok());
    EXPECT_EQ(readSome(*result.conn, 6), "olleh\n");
  }
}

TEST_F(PosixNetworkTest, CertificateThatFailsVerificationIsStillReported) {
  struct Case {
    const char* name;
    CertOptions options;
    std::string serverName;
  } cases[] = {
      {"expired", {.expired = true}, "localhost"},
      {"selfsigned", {.selfSigned = true}, "localhost"},
      {"wrongname", {.dnsNames = {"other.example"}, .ipAddresses = {}}, "localhost"},
      {"nameonly", {.ipAddresses = {}}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    const CertFiles& cert = pki_.issue(c.name, c.options);
    Peer origin = server(cert);
    TlsResult result = handshake(origin.address(), c.serverName);
    EXPECT_FALSE(result.status.ok()) << c.name;
    EXPECT_TRUE(result.verificationFailed) << c.name << ": " << result.status.message();
    EXPECT_NE(result.status.message().find("certificate verify failed"), std::string::npos)
        << c.name << ": " << result.status.message();
    EXPECT_EQ(result.peer.presented, std::vector<std::string>{cert.der}) << c.name;
    EXPECT_TRUE(result.peer.verifiedChains.empty()) << c.name;
    EXPECT_EQ(result.peer.protocol, "") << c.name;
    EXPECT_EQ(result.conn, nullptr) << c.name;
  }
}

TEST_F(PosixNetworkTest, AddressCertificateVerifiesWhenDialledByAddress) {
  const CertFiles& cert = pki_.issue("iponly", {.dnsNames = {}});
  for (const std::string host : {"127.0.0.1", "::1"}) {
    peers::TlsServerOptions options;
    options.host = host;
    Peer origin = server(cert, options);
    TlsResult result = handshake(origin.address(), host);
    ASSERT_TRUE(result.status.ok()) << host << ": " << result.status.message();
    EXPECT_EQ(result.peer.presented, std::vector<std::string>{cert.der});
  }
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

TEST_F(PosixNetworkTest, ClientHelloNamesOnlyDnsNamesOffersAlpnAndNoTicket) {
  constexpr int kServerName = 0, kAlpnExt = 16, kSessionTicket = 35;
  struct Case {
    std::string serverName;
    bool sni;
  } cases[] = {{"localhost", true}, {"Example.TEST", true}, {"127.0.0.1", false}, {"::1", false}};
  for (const Case& c : cases) {
    std::string hello;
    auto capture = std::make_unique<peers::LoopbackServer>("127.0.0.1", [&](int fd) {
      hello = peers::readUpTo(fd, 5);  // the record header gives the length
      if (hello.size() == 5) {
        hello += peers::readUpTo(
            fd, static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4]));
      }
      ::shutdown(fd, SHUT_RDWR);  // the client's handshake ends at once
    });
    // Time enough to send the hello on a loaded machine; the shutdown above
    // ends the handshake long before.
    TlsResult result =
        handshake(capture->address(), c.serverName, RequestContext::background().withTimeout(5s));
    EXPECT_FALSE(result.status.ok());
    capture.reset();  // joins the handler
    ASSERT_GT(hello.size(), 60u) << c.serverName;
    const std::map<int, std::string> ext = helloExtensions(hello);
    EXPECT_EQ(ext.count(kServerName), c.sni ? 1u : 0u) << c.serverName;
    if (c.sni) {
      EXPECT_NE(ext.at(kServerName).find(c.serverName), std::string::npos) << c.serverName;
    }
    EXPECT_EQ(ext.at(kAlpnExt), std::string("\x00\x0c\x02h2\x08http/1.1", 14)) << c.serverName;
    EXPECT_EQ(ext.count(kSessionTicket), 0u) << c.serverName;
  }
}

TEST_F(PosixNetworkTest, ServerOfferingOnlyTls11Fails) {
  peers::TlsServerOptions options;
  options.tls11Only = true;
  Peer origin = server(pki_.issue("leaf"), options);
  TlsResult result = handshake(origin.address(), "localhost");
  EXPECT_FALSE(result.status.ok());
  EXPECT_FALSE(result.verificationFailed);
  EXPECT_TRUE(result.peer.presented.empty());
  EXPECT_EQ(result.conn, nullptr);
}

TEST_F(PosixNetworkTest, SilentServerEndsTheHandshakeAtTheDeadlineOrCancellation) {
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

TEST_F(PosixNetworkTest, HandshakeRunsOverATlsConnectionToAProxy) {
  const CertFiles& originCert = pki_.issue("origin", {.commonName = "origin"});
  const CertFiles& proxyCert = pki_.issue("proxy", {.commonName = "proxy"});
  Peer origin = server(originCert);
  Peer stunnel = peers::startStunnel(pki_.dir(), proxyCert.cert, proxyCert.key, origin.address());

  StatusOr<std::unique_ptr<Conn>> tcp = net_->dial(RequestContext::background(), stunnel.address());
  ASSERT_TRUE(tcp.ok()) << tcp.status().message();
  TlsResult outer =
      net_->handshake(RequestContext::background(), std::move(tcp).value(), {"127.0.0.1", {}});
  ASSERT_TRUE(outer.status.ok()) << outer.status.message();
  EXPECT_EQ(outer.peer.presented, std::vector<std::string>{proxyCert.der});

  TlsResult inner =
      net_->handshake(RequestContext::background(), std::move(outer.conn), {"localhost", kAlpn});
  ASSERT_TRUE(inner.status.ok()) << inner.status.message();
  EXPECT_EQ(inner.peer.presented, std::vector<std::string>{originCert.der});
  ASSERT_TRUE(inner.conn->write("tunnel\n").ok());
  EXPECT_EQ(readSome(*inner.conn, 7), "lennut\n");
}

TEST_F(PosixNetworkTest, ClosingATlsConnectionSendsNoClosureAlert) {
  Peer origin = server(pki_.issue("leaf"));
  StatusOr<std::unique_ptr<Conn>> tcp = net_->dial(RequestContext::background(), origin.address());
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

TEST_F(PosixNetworkTest, NamesResolveFromTheHostsFileAndIpv6LiteralsDial) {
  peers::LoopbackServer v4("127.0.0.1");
  peers::LoopbackServer v6("::1");
  for (const std::string& address :
       {"localhost:" + std::to_string(v4.port()), "[::1]:" + std::to_string(v6.port())}) {
    StatusOr<std::unique_ptr<Conn>> conn = net_->dial(RequestContext::background(), address);
    EXPECT_TRUE(conn.ok()) << address << ": " << conn.status().message();
  }
  EXPECT_GE(v4.acceptFd(), 0);
  EXPECT_GE(v6.acceptFd(), 0);
}

TEST_F(PosixNetworkTest, EachResolvedAddressIsTriedInTurn) {
  // 127.0.0.1 comes first (in the answer and by address selection) and
  // refuses; the server listens on 127.0.0.2.
  peers::LoopbackServer server("127.0.0.2");
  const std::string port = std::to_string(server.port());
  {
    LoopbackNameServer dns("two.test", {"127.0.0.1", "127.0.0.2"});
    StatusOr<std::unique_ptr<Conn>> conn =
        makePosixNetwork({dns.address()})->dial(RequestContext::background(), "two.test:" + port);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    EXPECT_GE(server.acceptFd(), 0);
  }
  {
    LoopbackNameServer dns("one.test", {"127.0.0.1"});
    StatusOr<std::unique_ptr<Conn>> conn =
        makePosixNetwork({dns.address()})->dial(RequestContext::background(), "one.test:" + port);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().message(), "dial 127.0.0.1:" + port + ": Connection refused");
  }
}

// The resolver's configuration is kept between lookups only while its file is
// unchanged: a lookup after the file changed follows the new file.
TEST_F(PosixNetworkTest, EachLookupFollowsTheResolverConfigurationAsItIsNow) {
  peers::LoopbackServer server("127.0.0.1");
  const std::string port = std::to_string(server.port());
  LoopbackNameServer dns("www.second.test", {"127.0.0.1"});
  char dir[] = "/tmp/tarvix-resolver-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  const auto search = [&](const std::string& domain) {
    std::ofstream(conf, std::ios::trunc) << "search " << domain << "\n";
  };
  std::unique_ptr<Network> net = makePosixNetwork({dns.address(), conf});
  for (const auto& [domain, resolves] : std::vector<std::pair<std::string, bool>>{
           {"first.test", false}, {"second.test", true}, {"first.test", false}}) {
    search(domain);
    StatusOr<std::unique_ptr<Conn>> conn = net->dial(RequestContext::background(), "www:" + port);
    EXPECT_EQ(conn.ok(), resolves) << domain << ": " << conn.status().message();
  }
  ::unlink(conf.c_str());
  ::rmdir(dir);
}

TEST_F(PosixNetworkTest, ResolutionIsAbandonedWhenTheContextEnds) {
  SilentNameServer dns;
  std::unique_ptr<Network> net = makePosixNetwork({dns.address()});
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
