// Probes through the built host over real pipes on Windows, against the TLS
// servers and proxies that the test command starts on the Linux side for the
// Wine run (tarvix_tls_peers, found through TARVIX_TLS_PEERS), the PAC script
// server of that run and silent peers of this process on loopback. Each
// reply is compared whole with the servers' certificate files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "e2e/harness/host_harness.h"
#include "e2e/harness/pac_server.h"
#include "e2e/harness/probe_messages.h"
#include "e2e/harness/user_proxy_settings_windows.h"
#include "peers/loopback.h"
#include "peers/tls_peers_file.h"
#include "platform/test_support.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Certificates = std::vector<std::string>;

// The protocols a handshake with s_server (which offers TLS 1.2 and 1.3) may
// end with: Wine's SChannel has no TLS 1.3.
std::vector<std::string> negotiable() {
  if (testing::runningUnderWine()) return {"TLS 1.2"};
  return {"TLS 1.2", "TLS 1.3"};
}

// The whole replies (id 1) that a probe may get: with a gap, exactly one;
// on success, one per protocol the handshake may end with.
std::vector<std::string> replies(const std::string& gap, const Certificates& peer = {},
                                 const std::vector<Certificates>& paths = {}) {
  if (!gap.empty()) return {probeReply(1, gap, peer, paths)};
  std::vector<std::string> out;
  for (const std::string& protocol : negotiable()) {
    out.push_back(probeReply(1, gap, peer, paths, protocol));
  }
  return out;
}

class WindowsProbeProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new peers::TlsPeersFile(peers::TlsPeersFile::load()); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    if (!peers_->available()) GTEST_SKIP() << peers_->skipReason();
    dir_.allowCaller();
  }

  std::unique_ptr<HostProcess> start() {
    return std::make_unique<HostProcess>(dir_.executable(), std::vector<std::string>{kCaller},
                                         dir_.baseEnv());
  }

  static std::string der(const std::string& name) { return peers_->der(name); }
  static std::string server(const std::string& name) { return peers_->server(name); }
  static std::string port(const std::string& name) {
    const std::string address = server(name);
    return address.substr(address.rfind(':') + 1);
  }
  static std::string origin(const std::string& name) { return "https://" + server(name); }

  // The reply to a probe of the "chained" server: its leaf and intermediate
  // as sent, and the one path to the test authority.
  static std::vector<std::string> chainedReplies() {
    return replies("", {der("chained"), der("inter")}, {{der("chained"), der("inter"), der("ca")}});
  }

  static std::vector<std::string> outOfOrderReplies() {
    const std::vector<Certificates> paths = {{der("chained"), der("inter"), der("ca")}};
    std::vector<std::string> out = {
        probeReply(1, "", {der("chained"), der("unrelated"), der("inter")}, paths, "TLS 1.2")};
    if (!testing::runningUnderWine()) {
      out.push_back(
          probeReply(1, "", {der("chained"), der("inter"), der("unrelated")}, paths, "TLS 1.3"));
    }
    return out;
  }

  static peers::TlsPeersFile* peers_;
  HostDir dir_;
};

peers::TlsPeersFile* WindowsProbeProcess::peers_ = nullptr;

TEST_F(WindowsProbeProcess, ServersAnswerWithTheirCertificatesOrTheGapOfTheirFault) {
  const uint16_t closed = peers::freePort();
  const struct {
    const char* label;
    std::string origin;
    std::vector<std::string> replies;
  } kCases[] = {
      {"leaf and intermediate, by name", "https://localhost:" + port("chained"), chainedReplies()},
      {"leaf and intermediate, by address", origin("chained"), chainedReplies()},
      {"name in capitals with a trailing dot", "https://LocalHost.:" + port("chained"),
       chainedReplies()},
      // Out of chain order with a stranger in the middle: the peer list
      // keeps the order sent where the Certificate message can be read
      // (TLS 1.2); under TLS 1.3 it comes from SChannel's store, in chain
      // order. The path is the chain's.
      {"out of order", "https://localhost:" + port("ordered"), outOfOrderReplies()},
      {"address certificate, IPv4", origin("iponly4"),
       replies("", {der("iponly")}, {{der("iponly"), der("ca")}})},
      {"address certificate, IPv6", "https://[::1]:" + port("iponly6"),
       replies("", {der("iponly")}, {{der("iponly"), der("ca")}})},
      {"TLS 1.1 only", "https://localhost:" + port("tls11"), replies("native_tls_error")},
      {"expired", "https://localhost:" + port("expired"),
       replies("native_tls_error", {der("expired")})},
      {"self-signed", "https://localhost:" + port("selfsigned"),
       replies("native_tls_error", {der("selfsigned")})},
      {"wrong name", "https://localhost:" + port("wrongname"),
       replies("native_tls_error", {der("wrongname")})},
      {"name certificate dialled by address", origin("nameonly"),
       replies("native_tls_error", {der("nameonly")})},
      {"refused", "https://127.0.0.1:" + std::to_string(closed), replies("native_tls_error")},
      // The leaf names where its intermediate can be fetched; nothing fetches it.
      {"intermediate not sent", "https://localhost:" + port("aia"),
       replies("native_tls_error", {der("aialeaf")})},
      // Over 65536 bytes: neither listed nor in a path.
      {"a leaf of 120000 bytes", "https://localhost:" + port("hugeleaf"), replies("")},
  };
  auto host = start();
  for (const auto& c : kCases) {
    EXPECT_THAT(ask(*host, probeRequest(1, c.origin)), ::testing::AnyOfArray(c.replies)) << c.label;
  }
  host->closeInput();
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
}

TEST_F(WindowsProbeProcess, Tls13IsReportedWhereTheSystemHasIt) {
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine's SChannel has no TLS 1.3";
  auto host = start();
  EXPECT_EQ(ask(*host, probeRequest(1, "https://localhost:" + port("tls13"))),
            probeReply(1, "", {der("chained"), der("inter")},
                       {{der("chained"), der("inter"), der("ca")}}, "TLS 1.3"));
}

TEST_F(WindowsProbeProcess, FixedRoutesThroughRealProxies) {
  const uint16_t closed = peers::freePort();
  const struct {
    const char* label;
    std::string proxy;
    std::vector<std::string> replies;
  } kCases[] = {
      {"HTTP proxy", "http://" + server("tinyproxy"), chainedReplies()},
      {"HTTPS proxy", "https://localhost:" + port("httpsproxy"), chainedReplies()},
      {"proxy refuses CONNECT", "http://" + server("tinyproxy-deny"),
       replies("native_route_unavailable")},
      {"proxy demands authentication", "http://" + server("tinyproxy-auth"),
       replies("native_proxy_auth")},
      {"proxy port closed", "http://127.0.0.1:" + std::to_string(closed),
       replies("native_route_unavailable")},
      {"HTTPS proxy with an untrusted certificate",
       "https://localhost:" + port("httpsproxy-untrusted"), replies("native_route_unavailable")},
  };
  auto host = start();
  for (const auto& c : kCases) {
    EXPECT_THAT(ask(*host, probeRequest(1, origin("chained"), 5000, {"fixed", c.proxy, false})),
                ::testing::AnyOfArray(c.replies))
        << c.label;
  }
}

TEST_F(WindowsProbeProcess, PacAndSystemRoutesThroughWinHttp) {
  PacServer pac;
  if (!pac.started()) {
    GTEST_SKIP() << "no PAC script server: TARVIX_TEST_PAC_PORT and TARVIX_TEST_PAC_ROOT are "
                    "not set (scripts/test.sh starts one for the Wine run)";
  }
  auto naming = [](const std::string& proxy) {
    return "function FindProxyForURL(url, host) { return \"PROXY " + proxy + "; DIRECT\"; }";
  };
  pac.put("proxy.pac", naming(server("tinyproxy")));
  pac.put("deny.pac", naming(server("tinyproxy-deny")));
  pac.put("direct.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  const std::vector<std::string> unavailable = replies("native_route_unavailable");
  const struct {
    const char* label;
    Route route;
    UserProxySettings::Settings system;
    std::vector<std::string> replies;
  } kCases[] = {
      {"PAC names the proxy", {"pac", "", false, pac.url("proxy.pac")}, {}, chainedReplies()},
      // The proxy is really used: one that refuses CONNECT ends the probe.
      {"PAC names a proxy that refuses", {"pac", "", true, pac.url("deny.pac")}, {}, unavailable},
      {"PAC says direct, direct allowed",
       {"pac", "", true, pac.url("direct.pac")},
       {},
       chainedReplies()},
      {"PAC says direct, direct refused",
       {"pac", "", false, pac.url("direct.pac")},
       {},
       unavailable},
      {"PAC script missing", {"pac", "", true, pac.url("missing.pac")}, {}, unavailable},
      {"system: the static proxy",
       {"system", "", false},
       {false, "", server("tinyproxy"), ""},
       chainedReplies()},
      {"system: the PAC script of the settings",
       {"system", "", false},
       {false, pac.url("proxy.pac"), "", ""},
       chainedReplies()},
      {"system: nothing set, direct refused", {"system", "", false}, {}, unavailable},
      {"an empty mode means system", {"", "", true}, {}, chainedReplies()},
  };
  for (const auto& c : kCases) {
    UserProxySettings settings(c.system);
    ASSERT_TRUE(settings.ok()) << c.label << ": " << settings.error();
    auto host = start();
    EXPECT_THAT(ask(*host, probeRequest(1, origin("chained"), 5000, c.route)),
                ::testing::AnyOfArray(c.replies))
        << c.label;
  }
}

}  // namespace
}  // namespace tarvix::e2e
