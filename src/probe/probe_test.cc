#include "probe/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/mutex.h"
#include "platform/fake/fake_network.h"
#include "platform/fake/fake_proxy_resolver.h"
#include "route/pac.h"

namespace tarvix::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::FakeNetwork;

// Route services for fixed and direct routes, which never reach them.
const route::RouteResources& routeResources() {
  static const route::RouteResources* const routes = new route::RouteResources{
      std::make_shared<platform::FakeProxyResolver>(), std::make_shared<route::PacSlots>(4)};
  return *routes;
}

// A certificate stand-in of `size` DER bytes, told apart by `tag`.
std::string der(char tag, size_t size = 300) { return std::string(size, tag); }

std::vector<std::string> texts(const std::vector<std::string>& certs) {
  std::vector<std::string> out;
  for (const std::string& c : certs) out.push_back(base64Encode(c));
  return out;
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    scopes_ = {"https://example.com:*"};
    settings_.origin = "https://example.com";
    settings_.allowOrigins = scopes_;
    settings_.timeoutMs = 2000;
    settings_.route = {"direct", "", "", true};
  }

  // A server at `address` that accepts and keeps its ends open.
  void listen(const std::string& address) {
    net_.serve(address, [this](std::unique_ptr<platform::Conn> server) {
      MutexLock lock(mu_);
      serverSides_.push_back(std::move(server));
    });
  }

  void succeed(const std::string& name, platform::TlsPeer peer) {
    FakeNetwork::Handshake h;
    h.peer = std::move(peer);
    net_.scriptHandshake(name, h);
  }

  Reply probe() {
    Reply reply;
    reply.ID = "id";
    probeOperation(RequestContext::background(), settings_, routeResources(), net_, reply);
    return reply;
  }

  // Every client end closed: only the ends the test's servers hold are live.
  void expectNoLeak() {
    MutexLock lock(mu_);
    EXPECT_EQ(net_.liveConns(), static_cast<int>(serverSides_.size()));
  }

  FakeNetwork net_;
  std::vector<std::string> scopes_;
  ProbeSettings settings_;
  Mutex mu_;
  std::vector<std::unique_ptr<platform::Conn>> serverSides_ GUARDED_BY(mu_);
};

TEST_F(ProbeTest, AdmissionChecksRunInOrderBeforeAnyNetworkWork) {
  const std::vector<std::string> valid513(513, "https://example.com");
  const std::vector<std::string> valid512(512, "https://other.example");
  const std::vector<std::string> lateInvalid = {"https://example.com", "https://a.*.com"};
  const std::vector<std::string> covering = {"https://example.com"};
  const std::vector<std::string> none;
  const std::vector<std::string> badScope = {"ftp://example.com"};
  static const struct Case {
    const char* label;
    const std::vector<std::string>* scopes;
    const char* origin;
    int64_t timeoutMs;
    const char* mode;
    const char* proxyUrl;
    const char* gap;
    const char* message;
  } kCases[] = {
      // Each later check loses to every earlier one.
      {"513 scopes", &valid513, "bad", 0, "fixed", "", "native_target_denied",
       "Too many allowed probe origins"},
      {"invalid scope after a covering one", &lateInvalid, "bad", 0, "fixed", "",
       "native_target_denied", "Invalid allowed probe origin"},
      {"invalid scope", &badScope, "https://example.com", 2000, "direct", "",
       "native_target_denied", "Invalid allowed probe origin"},
      {"unparsable origin", &covering, "http://example.com", 0, "fixed", "", "native_target_denied",
       ""},
      {"uncovered origin", &valid512, "https://example.com", 0, "fixed", "", "native_target_denied",
       ""},
      {"empty scope list", &none, "https://example.com", 2000, "direct", "", "native_target_denied",
       ""},
      {"no time budget", &covering, "https://example.com", 0, "fixed", "", "native_target_denied",
       ""},
      {"499 ms", &covering, "https://example.com", 499, "fixed", "", "native_target_denied", ""},
      {"15001 ms", &covering, "https://example.com", 15001, "fixed", "", "native_target_denied",
       ""},
      {"invalid proxy URL", &covering, "https://example.com", 500, "fixed", "socks5://p:1",
       "native_route_unavailable", "invalid proxy URL"},
      {"unknown mode", &covering, "https://example.com", 15000, "Direct", "",
       "native_route_unavailable", "unsupported native route"},
  };
  for (const Case& c : kCases) {
    settings_.allowOrigins = *c.scopes;
    settings_.origin = c.origin;
    settings_.timeoutMs = c.timeoutMs;
    settings_.route = {c.mode, c.proxyUrl, "", false};
    const Reply reply = probe();
    EXPECT_FALSE(reply.OK) << c.label;
    EXPECT_EQ(reply.Gap, c.gap) << c.label;
    EXPECT_EQ(reply.Message, c.message) << c.label;
    EXPECT_TRUE(reply.Peer.empty()) << c.label;
    EXPECT_EQ(reply.ID, "id") << c.label;
  }
  EXPECT_TRUE(net_.dials().empty());
}

TEST_F(ProbeTest, LimitsOfTheScopeListAndTimeBudgetAreAccepted) {
  std::vector<std::string> scopes(511, "https://other.example");
  scopes.push_back("https://example.com");
  settings_.allowOrigins = scopes;
  listen("example.com:443");
  succeed("example.com", {{der('l')}, {{der('l'), der('r')}}, "TLS 1.3"});
  for (int64_t timeout : {500, 15000}) {
    settings_.timeoutMs = timeout;
    const Reply reply = probe();
    EXPECT_TRUE(reply.OK) << timeout << " " << reply.Gap;
  }
}

TEST_F(ProbeTest, SuccessReportsPeerVerifiedPathsAndProtocol) {
  scopes_ = {"https://*.example.com:*"};
  settings_.allowOrigins = scopes_;
  settings_.origin = "https://WWW.Example.COM.:8443/";
  listen("WWW.Example.COM:8443");
  const std::vector<std::string> presented = {der('l'), der('i')};
  const std::vector<std::string> chain = {der('l'), der('i'), der('r')};
  succeed("WWW.Example.COM", {presented, {chain}, "TLS 1.2"});

  const Reply reply = probe();
  EXPECT_TRUE(reply.OK);
  EXPECT_EQ(reply.Gap, "");
  EXPECT_EQ(reply.Message, "");
  EXPECT_EQ(reply.Peer, texts(presented));
  EXPECT_EQ(reply.VerifiedPaths, std::vector<std::vector<std::string>>{texts(chain)});
  EXPECT_EQ(reply.Protocol, "TLS 1.2");
  // Dialled and named as written, without the trailing dot.
  EXPECT_EQ(net_.dials(), std::vector<std::string>{"WWW.Example.COM:8443"});
  ASSERT_EQ(net_.handshakes().size(), 1u);
  EXPECT_EQ(net_.handshakes()[0].serverName, "WWW.Example.COM");
  EXPECT_EQ(net_.handshakes()[0].alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  expectNoLeak();
}

TEST_F(ProbeTest, Ipv6OriginIsDialledInBracketsAndNamedWithout) {
  scopes_ = {"https://[::1]:*"};
  settings_.allowOrigins = scopes_;
  settings_.origin = "https://[::1]:0443";
  listen("[::1]:443");
  succeed("::1", {{der('l')}, {}, "TLS 1.3"});
  EXPECT_TRUE(probe().OK);
  EXPECT_EQ(net_.dials(), std::vector<std::string>{"[::1]:443"});
}

TEST_F(ProbeTest, CertificateListsAreCutAtTheirLimits) {
  std::vector<std::string> eighteen;
  for (int i = 0; i < 18; ++i) eighteen.push_back(der(static_cast<char>('a' + i)));
  const std::vector<std::string> sixteen(eighteen.begin(), eighteen.begin() + 16);
  const std::vector<std::string> seventeen(eighteen.begin(), eighteen.begin() + 17);
  const std::vector<std::string> big = {der('l'), der('x', 65537), der('r')};
  const std::vector<std::string> atLimit = {der('l', 65536), der('r')};
  static const struct Case {
    const char* label;
    std::vector<std::string> presented;
    std::vector<std::vector<std::string>> chains;
    std::vector<std::string> peer;                // DER of the listed certificates
    std::vector<std::vector<std::string>> paths;  // DER of the listed chains
  } kCases[] = {
      {"18 presented list 17", eighteen, {}, seventeen, {}},
      {"16 in a chain is kept, 17 left out",
       {der('l')},
       {seventeen, sixteen},
       {der('l')},
       {sixteen}},
      {"a chain with a large certificate is left out whole",
       {der('l')},
       {big, atLimit},
       {der('l')},
       {atLimit}},
      {"a large leaf lists nothing",
       {der('l', 65537), der('i')},
       {{der('l', 65537), der('r')}},
       {},
       {}},
      {"only the first 4 chains are examined, a left-out one makes no room",
       {der('l')},
       {{der('1')}, seventeen, {der('3')}, {der('4')}, {der('5')}},
       {der('l')},
       {{der('1')}, {der('3')}, {der('4')}}},
  };
  listen("example.com:443");
  for (const Case& c : kCases) {
    succeed("example.com", {c.presented, c.chains, "TLS 1.3"});
    const Reply reply = probe();
    EXPECT_TRUE(reply.OK) << c.label;
    EXPECT_EQ(reply.Peer, texts(c.peer)) << c.label;
    std::vector<std::vector<std::string>> paths;
    for (const auto& p : c.paths) paths.push_back(texts(p));
    EXPECT_EQ(reply.VerifiedPaths, paths) << c.label;
    EXPECT_EQ(reply.Protocol, "TLS 1.3") << c.label;
  }
  expectNoLeak();
}

TEST_F(ProbeTest, FailuresBecomeGapCodesWithoutMessages) {
  const std::vector<std::string> presented = {der('l'), der('i')};
  static const struct Case {
    const char* label;
    const char* proxy;  // "" for a direct route
    const char* proxyAnswer;
    bool dialFails;
    bool handshakeFails;
    bool verificationFailed;
    const char* gap;
    bool listsPeer;
  } kCases[] = {
      {"direct dial refused", "", "", true, false, false, "native_tls_error", false},
      {"proxy dial refused", "http://proxy:3128", "", true, false, false,
       "native_route_unavailable", false},
      {"proxy demands authentication", "http://proxy:3128",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nabc", false, false,
       false, "native_proxy_auth", false},
      {"proxy refuses", "http://proxy:3128", "HTTP/1.1 403 Forbidden\r\n\r\n", false, false, false,
       "native_route_unavailable", false},
      {"proxy answers 201", "http://proxy:3128", "HTTP/1.1 201 Created\r\n\r\n", false, false,
       false, "native_route_unavailable", false},
      {"verification failed", "", "", false, true, true, "native_tls_error", true},
      {"verification failed through a proxy", "http://proxy:3128",
       "HTTP/1.1 200 Connection established\r\n\r\n", false, true, true, "native_tls_error", true},
      {"other handshake failure", "", "", false, true, false, "native_tls_error", false},
  };
  for (const Case& c : kCases) {
    FakeNetwork net;
    std::vector<std::unique_ptr<platform::Conn>> serverSides;
    Mutex mu;
    const std::string dialled = *c.proxy ? "proxy:3128" : "example.com:443";
    if (c.dialFails) {
      net.failDial(dialled, Status::error("Connection refused"));
    } else {
      const std::string answer = c.proxyAnswer;
      net.serve(dialled, [&, answer](std::unique_ptr<platform::Conn> server) {
        if (!answer.empty()) server->write(answer).ignore();
        MutexLock lock(mu);
        serverSides.push_back(std::move(server));
      });
    }
    FakeNetwork::Handshake h;
    if (c.handshakeFails) h.status = Status::error("handshake failed");
    h.verificationFailed = c.verificationFailed;
    h.peer.presented = presented;
    net.scriptHandshake("example.com", h);
    settings_.route = {*c.proxy ? "fixed" : "direct", c.proxy, "", true};
    Reply reply;
    probeOperation(RequestContext::background(), settings_, routeResources(), net, reply);
    EXPECT_FALSE(reply.OK) << c.label;
    EXPECT_EQ(reply.Gap, c.gap) << c.label;
    EXPECT_EQ(reply.Message, "") << c.label;
    EXPECT_EQ(reply.Peer, c.listsPeer ? texts(presented) : std::vector<std::string>{}) << c.label;
    EXPECT_TRUE(reply.VerifiedPaths.empty()) << c.label;
    EXPECT_EQ(reply.Protocol, "") << c.label;
    MutexLock lock(mu);
    EXPECT_EQ(net.liveConns(), static_cast<int>(serverSides.size())) << c.label;
  }
}

TEST_F(ProbeTest, RouteResolutionFailureIsRouteUnavailable) {
  // The caller has already gone: route resolution is the first step to see it.
  const RequestContext ended = RequestContext::background().withCancel();
  ended.cancel();
  Reply reply;
  probeOperation(ended, settings_, routeResources(), net_, reply);
  EXPECT_EQ(reply.Gap, "native_route_unavailable");
  EXPECT_EQ(reply.Message, "");
  EXPECT_TRUE(net_.dials().empty());
}

TEST_F(ProbeTest, TimeBudgetEndsAHangingDialOrHandshake) {
  settings_.timeoutMs = 500;
  net_.hangDial("example.com:443");
  Clock::time_point start = Clock::now();
  Reply reply = probe();
  EXPECT_EQ(reply.Gap, "native_tls_error");
  EXPECT_GE(Clock::now() - start, 490ms);

  FakeNetwork slow;
  auto listener = slow.listen("example.com:443");
  FakeNetwork::Handshake h;
  h.awaitServerByte = true;
  slow.scriptHandshake("example.com", h);
  reply = Reply();
  start = Clock::now();
  probeOperation(RequestContext::background(), settings_, routeResources(), slow, reply);
  EXPECT_EQ(reply.Gap, "native_tls_error");
  EXPECT_GE(Clock::now() - start, 490ms);
  std::unique_ptr<platform::Conn> server = listener->accept(0ms);
  server.reset();
  EXPECT_EQ(slow.liveConns(), 0);
}

TEST_F(ProbeTest, TimeBudgetCountsFromTheRequestsAcceptance) {
  // Accepted long enough ago that the whole budget has passed: the probe
  // gives up at its first step instead of hanging for 15 s from now.
  settings_.timeoutMs = 15000;
  settings_.accepted = Clock::now() - 16s;
  net_.hangDial("example.com:443");
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(probe().Gap, "native_route_unavailable");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(net_.dials().empty());

  // Accepted a moment ago: the budget still holds from then.
  settings_.timeoutMs = 500;
  settings_.accepted = Clock::now();
  EXPECT_EQ(probe().Gap, "native_tls_error");
  EXPECT_GE(Clock::now() - *settings_.accepted, 500ms);
}

TEST_F(ProbeTest, CancellingTheCallerEndsTheProbe) {
  settings_.timeoutMs = 15000;
  net_.hangDial("example.com:443");
  const RequestContext loop = RequestContext::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    loop.cancel();
  });
  Reply reply;
  const Clock::time_point start = Clock::now();
  probeOperation(loop, settings_, routeResources(), net_, reply);
  canceller.join();
  EXPECT_EQ(reply.Gap, "native_tls_error");
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace tarvix::probe
