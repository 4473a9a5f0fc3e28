#include "probe/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "platform/fake/fake_network.h"

namespace tarvix::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Conn;
using platform::FakeNetwork;

rules::Url proxyUrl(const std::string& text) {
  StatusOr<rules::Url> url = rules::parseUrl(text);
  EXPECT_TRUE(url.ok()) << text;
  return url.ok() ? *url : rules::Url();
}

// Reads what is available now (at least one byte), or "" at the end.
std::string readSome(Conn& conn) {
  char buf[256];
  StatusOr<size_t> got = conn.read(buf, sizeof buf);
  return got.ok() ? std::string(buf, *got) : "<" + got.status().message() + ">";
}

class TunnelTest : public ::testing::Test {
 protected:
  // Serves `address` with a proxy that answers every connection with
  // `answer` at once and keeps its end open.
  void proxyAnswers(const std::string& address, const std::string& answer, size_t chunk = 0) {
    net_.serve(
        address,
        [this, answer](std::unique_ptr<Conn> server) {
          if (!answer.empty()) server->write(answer).ignore();
          MutexLock lock(mu_);
          servers_.push_back(std::move(server));
        },
        chunk);
  }

  // What the client sent to the proxy's n-th connection so far.
  std::string sent(size_t n = 0) {
    MutexLock lock(mu_);
    std::string out;
    char buf[4096];
    for (;;) {
      servers_.at(n)->setDeadline(Clock::now() + 20ms).ignore();
      StatusOr<size_t> got = servers_.at(n)->read(buf, sizeof buf);
      if (!got.ok() || *got == 0) return out;
      out.append(buf, *got);
    }
  }

  // The proxy's n-th connection, and how many it has had.
  Conn& server(size_t n) {
    MutexLock lock(mu_);
    return *servers_.at(n);
  }
  size_t serverCount() {
    MutexLock lock(mu_);
    return servers_.size();
  }

  // Client ends still open: every live end that the test's proxy does not hold.
  int clientEnds() {
    MutexLock lock(mu_);
    return net_.liveConns() - static_cast<int>(servers_.size());
  }

  StatusOr<std::unique_ptr<Conn>> open(const std::string& proxy, const std::string& target,
                                       const RequestContext& ctx = RequestContext::background()) {
    rules::Url url = proxyUrl(proxy);
    return openTunnel(ctx, net_, &url, target);
  }

  FakeNetwork net_;
  Mutex mu_;
  std::vector<std::unique_ptr<Conn>> servers_ GUARDED_BY(mu_);
};

TEST_F(TunnelTest, DirectRouteDialsTheTargetAndSetsNoDeadline) {
  auto listener = net_.listen("[::1]:8443");
  StatusOr<std::unique_ptr<Conn>> conn =
      openTunnel(RequestContext::background().withTimeout(10s), net_, nullptr, "[::1]:8443");
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ(net_.dials(), std::vector<std::string>{"[::1]:8443"});
  std::unique_ptr<Conn> server = listener->accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE((*conn)->write("x").ok());
  char c;
  EXPECT_EQ(server->read(&c, 1).value(), 1u);
  EXPECT_TRUE(net_.handshakes().empty());

  net_.failDial("origin.test:443", Status::error("lookup origin.test: no such host"));
  StatusOr<std::unique_ptr<Conn>> failed =
      openTunnel(RequestContext::background(), net_, nullptr, "origin.test:443");
  EXPECT_EQ(failed.status().message(), "lookup origin.test: no such host");
}

TEST_F(TunnelTest, ConnectRequestIsExactAndPortsDefaultByScheme) {
  struct Case {
    std::string proxy;
    std::string dialled;
    std::string target;
  } cases[] = {
      {"http://proxy.test", "proxy.test:80", "origin.test:443"},
      {"http://Proxy.Test.:8080", "Proxy.Test.:8080", "Origin.test:8443"},
      {"https://proxy.test", "proxy.test:443", "origin.test:443"},
      {"https://proxy.test:3129", "proxy.test:3129", "origin.test:443"},
      {"http://[::1]:3128", "[::1]:3128", "[::1]:443"},
      {"http://[::1]", "[::1]:80", "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    proxyAnswers(c.dialled, "HTTP/1.1 200 Connection established\r\n\r\n");
    net_.scriptHandshake(proxyUrl(c.proxy).host, {});
    StatusOr<std::unique_ptr<Conn>> conn = open(c.proxy, c.target);
    ASSERT_TRUE(conn.ok()) << c.proxy << ": " << conn.status().message();
    EXPECT_EQ(net_.dials().back(), c.dialled) << c.proxy;
    EXPECT_EQ(sent(serverCount() - 1),
              "CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n")
        << c.proxy;
  }
  // TLS only to the https proxies, named by their host and offering no
  // application protocol.
  std::vector<FakeNetwork::HandshakeCall> tls = net_.handshakes();
  ASSERT_EQ(tls.size(), 2u);
  for (const auto& call : tls) {
    EXPECT_EQ(call.serverName, "proxy.test");
    EXPECT_TRUE(call.alpn.empty());
  }
}

TEST_F(TunnelTest, BytesAfterTheHeadComeFirstThenTheConnection) {
  proxyAnswers("proxy.test:80", "HTTP/1.1 200 OK\r\nVia: p\r\n\r\nEARLY bytes");
  StatusOr<std::unique_ptr<Conn>> conn = open("http://proxy.test", "origin.test:443");
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE(server(0).write("LATER").ok());
  char two[2];
  ASSERT_EQ((*conn)->read(two, 2).value(), 2u);
  EXPECT_EQ(std::string(two, 2), "EA");
  EXPECT_EQ(readSome(**conn), "RLY bytes");
  EXPECT_EQ(readSome(**conn), "LATER");
  // Past the head's limit: the tunnel carries any amount.
  const std::string bulk(40000, 'b');
  ASSERT_TRUE(server(0).write(bulk).ok());
  std::string got;
  while (got.size() < bulk.size()) got += readSome(**conn);
  EXPECT_EQ(got, bulk);
  ASSERT_TRUE((*conn)->write("hello").ok());
  EXPECT_NE(sent().find("hello"), std::string::npos);
}

TEST_F(TunnelTest, EveryFailureIsReportedAndLeavesNothingOpen) {
  struct Case {
    std::string answer;
    size_t chunk;
    std::string error;
    bool auth;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\nContent-Length: 4\r\n\r\nbody",
       0, "proxy authentication required", true},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 1, "proxy authentication required",
       true},
      {"HTTP/1.1 201 Created\r\n\r\n", 0, "proxy refused CONNECT", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0, "proxy refused CONNECT", false},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 0, "proxy refused CONNECT", false},
      {"HTTP/1.0 100 Continue\r\n\r\n", 0, "proxy refused CONNECT", false},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", 0,
       "HTTP response head too large", false},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, "malformed HTTP status line", false},
  };
  for (const Case& c : cases) {
    FakeNetwork::Handshake ok;
    proxyAnswers("proxy.test:3128", c.answer, c.chunk);
    StatusOr<std::unique_ptr<Conn>> conn = open("http://proxy.test:3128", "origin.test:443");
    ASSERT_FALSE(conn.ok()) << c.answer.substr(0, 30);
    EXPECT_EQ(conn.status().message(), c.error) << c.answer.substr(0, 30);
    EXPECT_EQ(conn.status().isA(kProxyAuthRequired), c.auth) << c.answer.substr(0, 30);
    EXPECT_EQ(clientEnds(), 0) << c.answer.substr(0, 30);
  }
  // A proxy that closes before answering.
  auto closing = net_.listen("proxy.test:81");
  std::thread closer([&] {
    std::unique_ptr<Conn> server = closing->accept();
    char buf[64];
    if (server) server->read(buf, sizeof buf).status().ignore();
  });
  EXPECT_EQ(open("http://proxy.test:81", "o.test:443").status().message(),
            "unexpected end of HTTP response head");
  closer.join();
  EXPECT_EQ(clientEnds(), 0);
  // A proxy that cannot be dialled.
  EXPECT_FALSE(open("http://proxy.test:82", "o.test:443").ok());
  EXPECT_EQ(clientEnds(), 0);
  // An https proxy whose certificate fails.
  FakeNetwork::Handshake untrusted;
  untrusted.status = Status::error("certificate verify failed: unable to get local issuer");
  untrusted.verificationFailed = true;
  net_.scriptHandshake("bad.test", untrusted);
  proxyAnswers("bad.test:443", "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(open("https://bad.test", "o.test:443").status().message(),
            "certificate verify failed: unable to get local issuer");
  EXPECT_EQ(clientEnds(), 0);
  // The distinguished error is known by identity, not by its text.
  EXPECT_FALSE(Status::error("proxy authentication required").isA(kProxyAuthRequired));
}

TEST_F(TunnelTest, HeadArrivingInOneBytePiecesIsAccepted) {
  std::string head = "HTTP/1.1 200 Connection established\r\n";
  for (int i = 0; i < 100; ++i) head += "X-Field-" + std::to_string(i) + ": value\r\n";
  head += "\r\nTLS";
  proxyAnswers("proxy.test:80", head, 1);
  StatusOr<std::unique_ptr<Conn>> conn = open("http://proxy.test", "origin.test:443");
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  std::string early;
  while (early.size() < 3) early += readSome(**conn);
  EXPECT_EQ(early, "TLS");
}

TEST_F(TunnelTest, SilentProxyEndsAtTheDeadline) {
  proxyAnswers("proxy.test:80", "");
  const auto start = Clock::now();
  StatusOr<std::unique_ptr<Conn>> conn =
      open("http://proxy.test", "origin.test:443", RequestContext::background().withTimeout(80ms));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_GE(took, 75ms);
  // The point is that the deadline ends the wait at all; how soon after it a
  // probe answers is the deadline benchmark's figure.
  EXPECT_LT(took, 80ms + 5s);
  EXPECT_EQ(clientEnds(), 0);

  // A dial that hangs ends with the context as well.
  net_.hangDial("proxy.test:8080");
  RequestContext ctx = RequestContext::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  EXPECT_EQ(open("http://proxy.test:8080", "o.test:443", ctx).status().message(),
            "context canceled");
  canceller.join();
}

}  // namespace
}  // namespace tarvix::probe
