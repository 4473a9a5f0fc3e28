// The probe's proxy tunnel (openTunnel) through real proxy processes on
// loopback (tinyproxy, squid, stunnel in front of tinyproxy), with the TLS
// handshake to a real origin through the tunnel, and through a scripted
// proxy for answers no real proxy gives on demand.
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "peers/loopback.h"
#include "peers/pki.h"
#include "peers/servers.h"
#include "platform/posix/network_posix.h"
#include "probe/tunnel.h"

namespace tarvix::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using peers::Peer;
using peers::TestPki;
using platform::Conn;

// The count includes ".", ".." and the descriptor that opendir itself holds: with only 0, 1 and 2
// open it returns 6. The surplus is the same on each call, so just the difference between two
// calls means anything.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Runs the tunnel code inside the test process, which is why leaks can be counted in /proc/self.
// Only the proxies and origins are separate processes.
class TunnelPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestPki::shared(); }
  TunnelPeersTest()
      : pki_(TestPki::shared()),
        net_(platform::makePosixNetwork({"127.0.0.1:" + std::to_string(peers::freePort())})) {}

  // openTunnel gets a pointer to the local url, so it must be done with it when it returns. The
  // parse check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  StatusOr<std::unique_ptr<Conn>> open(const std::string& proxy, const std::string& target,
                                       const RequestContext& ctx) {
    StatusOr<rules::Url> url = rules::parseUrl(proxy);
    EXPECT_TRUE(url.ok()) << proxy;
    return openTunnel(ctx, *net_, &*url, target);
  }

  // Opens the tunnel and runs the origin handshake through it.
  platform::TlsResult probe(const std::string& proxy, const std::string& target) {
    // A single deadline of 5 seconds covers the dial, the proxy's answer and the origin handshake
    // together.
    RequestContext ctx = RequestContext::background().withTimeout(5s);
    StatusOr<std::unique_ptr<Conn>> tunnel = open(proxy, target, ctx);
    platform::TlsResult result;
    // A tunnel failure is passed on unchanged in the status, so tests can check its message and
    // kind. The peer certificates stay empty, as no origin handshake took place.
    if (!tunnel.ok()) {
      result.status = tunnel.status();
      return result;
    }
    // The connection moves into the handshake. The certificate is checked for "localhost",
    // although the proxy was asked for the origin by its address.
    return net_->handshake(ctx, std::move(tunnel).value(), {"localhost", {"h2", "http/1.1"}});
  }

  TestPki& pki_;
  std::unique_ptr<platform::Network> net_;
};

TEST_F(TunnelPeersTest, RealProxiesTunnelRefuseAndDemandAuthentication) {
  const peers::CertFiles& leaf = pki_.issue("origin");
  Peer origin = peers::startTlsServer(pki_.dir(), {.cert = leaf.cert, .key = leaf.key});
  Peer open = peers::startTinyproxy(pki_.dir());
  Peer denying = peers::startTinyproxy(pki_.dir(), {.denyConnect = true});
  Peer authenticating = peers::startTinyproxy(pki_.dir(), {.user = "u", .password = "p"});
  // Taken once all peers are running, so whatever the test process holds open for them is in both
  // counts.
  const int before = openDescriptors();

  platform::TlsResult ok = probe("http://" + open.address(), origin.address());
  ASSERT_TRUE(ok.status.ok()) << ok.status.message();
  EXPECT_EQ(ok.peer.presented, std::vector<std::string>{leaf.der});
  // The result lives until the end of the test, so its connection has to be closed by hand or the
  // final count would be too high.
  ok.conn.reset();

  platform::TlsResult denied = probe("http://" + denying.address(), origin.address());
  EXPECT_EQ(denied.status.message(), "proxy refused CONNECT");
  // A plain refusal and a demand for authentication must stay distinguishable, because the host
  // reports them as different gaps.
  EXPECT_FALSE(denied.status.isA(kProxyAuthRequired));

  platform::TlsResult auth = probe("http://" + authenticating.address(), origin.address());
  EXPECT_TRUE(auth.status.isA(kProxyAuthRequired)) << auth.status.message();

  // A closed proxy port: the dial error.
  platform::TlsResult refused =
      probe("http://127.0.0.1:" + std::to_string(peers::freePort()), origin.address());
  EXPECT_FALSE(refused.status.ok());
  EXPECT_EQ(openDescriptors(), before);
}

// Repeats the success and the authentication demand with a second proxy program, so that the
// tunnel does not depend on how tinyproxy words its answers.
TEST_F(TunnelPeersTest, SquidTunnelsAndDemandsAuthentication) {
  const peers::CertFiles& leaf = pki_.issue("origin");
  Peer origin = peers::startTlsServer(pki_.dir(), {.cert = leaf.cert, .key = leaf.key});
  Peer squid = peers::startSquid(pki_.dir());
  platform::TlsResult ok = probe("http://" + squid.address(), origin.address());
  ASSERT_TRUE(ok.status.ok()) << ok.status.message();
  EXPECT_EQ(ok.peer.presented, std::vector<std::string>{leaf.der});
  Peer authenticating = peers::startSquid(pki_.dir(), {.user = "u", .password = "p"});
  EXPECT_TRUE(
      probe("http://" + authenticating.address(), origin.address()).status.isA(kProxyAuthRequired));
}

// The proxy's certificate is checked before any CONNECT is sent, so an untrusted proxy never
// learns the target.
TEST_F(TunnelPeersTest, HttpsProxyIsVerifiedBeforeTheTunnel) {
  const peers::CertFiles& leaf = pki_.issue("origin");
  const peers::CertFiles& proxyCert = pki_.issue("proxy", {.commonName = "proxy"});
  const peers::CertFiles& untrusted = pki_.issue("rogue", {.selfSigned = true});
  Peer origin = peers::startTlsServer(pki_.dir(), {.cert = leaf.cert, .key = leaf.key});
  Peer tinyproxy = peers::startTinyproxy(pki_.dir());
  // Both stunnels forward to the same tinyproxy, so they differ only in the certificate they show.
  Peer trusted =
      peers::startStunnel(pki_.dir(), proxyCert.cert, proxyCert.key, tinyproxy.address());
  Peer rogue = peers::startStunnel(pki_.dir(), untrusted.cert, untrusted.key, tinyproxy.address());
  const int before = openDescriptors();

  // The proxy is named by its address here; its certificate carries it.
  platform::TlsResult ok = probe("https://" + trusted.address(), origin.address());
  ASSERT_TRUE(ok.status.ok()) << ok.status.message();
  EXPECT_EQ(ok.peer.presented, std::vector<std::string>{leaf.der});
  ok.conn.reset();

  // The verification error comes from the proxy handshake. The presented list must stay empty,
  // since the proxy's certificate must not pass for one of the origin.
  platform::TlsResult bad = probe("https://" + rogue.address(), origin.address());
  EXPECT_NE(bad.status.message().find("certificate verify failed"), std::string::npos)
      << bad.status.message();
  EXPECT_TRUE(bad.peer.presented.empty());
  EXPECT_EQ(openDescriptors(), before);
}

// A proxy scripted per connection: reads the request head, then answers.
class ScriptedProxy {
 public:
  // The callback is copied into the handler, because the server runs it on connections that arrive
  // after the constructor has returned.
  explicit ScriptedProxy(std::function<void(int fd)> answer)
      : server_("127.0.0.1", [answer](int fd) {
          std::string head;
          while (head.find("\r\n\r\n") == std::string::npos) {
            // Reads one byte at a time so as to stop exactly behind the blank line, leaving
            // anything the client sends after its head to the callback.
            const std::string more = peers::readUpTo(fd, 1);
            // Nothing read means that the client is gone before its head was complete, so no
            // answer is given.
            if (more.empty()) return;
            head += more;
          }
          answer(fd);
        }) {}
  std::string url() const { return "http://" + server_.address(); }

 private:
  peers::LoopbackServer server_;
};

// Answers no real proxy gives on demand, from a scripted proxy over real
// sockets. The waits for answers that do come are ample, even on a loaded
// machine.
RequestContext ample() { return RequestContext::background().withTimeout(20s); }

TEST_F(TunnelPeersTest, BytesSentWithTheProxyAnswerAreTunnelData) {
  // The head and EARLY go out in one write, so the client may well receive them in one read. What
  // it read beyond the blank line has to come out of the tunnel first.
  ScriptedProxy early([](int fd) {
    peers::writeAll(fd, "HTTP/1.1 200 OK\r\n\r\nEARLY");
    // The pause makes LATER likely to arrive on its own, so the test covers the change from kept
    // bytes to the socket.
    std::this_thread::sleep_for(20ms);
    peers::writeAll(fd, "LATER");
    // Waits for the client to send something or close, so the script does not end the connection
    // while the client is still reading.
    peers::readUpTo(fd, 1);
  });
  // The target is just text in the CONNECT request here: the scripted proxy connects to nothing,
  // so the name need not exist.
  StatusOr<std::unique_ptr<Conn>> tunnel = open(early.url(), "o.test:443", ample());
  ASSERT_TRUE(tunnel.ok()) << tunnel.status().message();
  std::string got;
  char buf[64];
  // The 10 bytes may come in any split, for example 5 and 5, so reads are collected until all are
  // there. A read of 0 would mean an early end and fails the test.
  while (got.size() < 10) {
    StatusOr<size_t> n = (*tunnel)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "EARLYLATER");
}

// Even another 2xx status counts as a refusal. The head is 42 bytes, each sent alone, so the
// status line must be pieced together from many reads before it is judged.
TEST_F(TunnelPeersTest, AnswerOtherThan200TrickledByteByByteIsARefusal) {
  ScriptedProxy slow([](int fd) {
    for (char c : std::string("HTTP/1.1 204 No Content\r\nVia: scripted\r\n\r\n")) {
      peers::writeAll(fd, std::string(1, c));
      std::this_thread::sleep_for(1ms);
    }
    peers::readUpTo(fd, 1);
  });
  EXPECT_EQ(open(slow.url(), "o.test:443", ample()).status().message(), "proxy refused CONNECT");
}

TEST_F(TunnelPeersTest, OversizedAnswerHeadIsRefused) {
  ScriptedProxy huge([](int fd) {
    // The head comes to 20024 bytes. Its status is 200, so the refusal can only come from the
    // size, and its message differs from that of a refused CONNECT.
    peers::writeAll(fd, "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
    peers::readUpTo(fd, 1);
  });
  EXPECT_EQ(open(huge.url(), "o.test:443", ample()).status().message(),
            "HTTP response head too large");
}

TEST_F(TunnelPeersTest, SilentProxyEndsAtTheDeadline) {
  // Takes the request and then never answers, so the client gets neither data nor a closed
  // connection, and just its own deadline can end the wait.
  ScriptedProxy silent([](int fd) { peers::readUpTo(fd, 1); });
  // Started before the dial, so connecting counts towards the measured time as well.
  const auto start = Clock::now();
  StatusOr<std::unique_ptr<Conn>> tunnel =
      open(silent.url(), "o.test:443", RequestContext::background().withTimeout(100ms));
  EXPECT_FALSE(tunnel.ok());
  // The point is that the deadline ends the wait at all; how soon after it
  // a probe answers is the deadline benchmark's figure.
  EXPECT_LT(Clock::now() - start, 100ms + 5s);
}

}  // namespace
}  // namespace tarvix::probe
