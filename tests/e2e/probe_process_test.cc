// Probes through the built host over real pipes, against real TLS servers
// (openssl s_server with certificates of a test authority), real proxies
// (tinyproxy, and stunnel in front of it for an HTTPS proxy) and silent peers
// on loopback. Each reply is compared whole.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/harness/host_harness.h"
#include "e2e/harness/pac_server.h"
#include "e2e/harness/probe_messages.h"
#include "peers/loopback.h"
#include "peers/pki.h"
#include "peers/servers.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using peers::CertFiles;
using peers::Peer;
using peers::TestPki;

// Counts only names that do not start with a dot, which drops the "." and ".." entries that every
// directory has. For the numeric names under /proc/PID/fd and /proc/PID/task the result is
// therefore the exact number of descriptors or threads. A directory that cannot be opened counts
// as 0.
int countEntries(const std::string& path) {
  int n = 0;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The test authority is shared by all tests of the suite, while the host directory is a member and
// so is made anew for each test. Peers are local variables of the tests, so they end with the test
// that started them.
class ProbeProcess : public ::testing::Test {
 protected:
  // Asks for the shared authority before the first test, so that its first use does not fall
  // inside one of them.
  static void SetUpTestSuite() { TestPki::shared(); }

  // The caller is allowed here because every start() passes kCaller as the host's argument.
  ProbeProcess() : pki_(TestPki::shared()) { dir_.allowCaller(); }

  // The trust entries are written after the base ones and replace them where a key occurs in both.
  // They let the host accept certificates of the test authority.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = dir_.baseEnv();
    for (const auto& [k, v] : pki_.trustEnv()) e[k] = v;
    return e;
  }

  // The extra variables are merged last, so they win over the base and trust entries. Each call
  // starts a separate host process, and a process keeps the environment it was started with, so a
  // test that needs other settings needs another start().
  std::unique_ptr<HostProcess> start(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return std::make_unique<HostProcess>(dir_.executable(), std::vector<std::string>{kCaller}, e);
  }

  // The options come by value and their cert and key are overwritten from the leaf, so a caller
  // sets only what differs, such as the TLS version or the chain file.
  Peer tlsServer(const CertFiles& leaf, peers::TlsServerOptions options = {}) {
    options.cert = leaf.cert;
    options.key = leaf.key;
    return peers::startTlsServer(pki_.dir(), options);
  }

  // Dials by address. Cases that test a host name or IPv6 build their origin by hand from the
  // port.
  static std::string origin(const Peer& p) { return "https://" + p.address(); }

  TestPki& pki_;
  HostDir dir_;
};

// The cases run one after another through a single host process, so a fault in one row must also
// leave the host able to answer the next.
TEST_F(ProbeProcess, ServersAnswerWithTheirCertificatesOrTheGapOfTheirFault) {
  const CertFiles& leaf = pki_.issue("trusted");
  const CertFiles& expired = pki_.issue("expired", {.expired = true});
  const CertFiles& selfSigned = pki_.issue("self-signed", {.selfSigned = true});
  // The address list is emptied as well as the names replaced: the probe dials the loopback
  // address, and a certificate that still carried it would match.
  const CertFiles& wrongName = pki_.issue(
      "wrong-name", {.commonName = "other", .dnsNames = {"other.example"}, .ipAddresses = {}});
  Peer trusted = tlsServer(leaf);
  Peer trusted12 = tlsServer(leaf, {.tls12Only = true});
  Peer trusted6 = tlsServer(leaf, {.host = "::1"});
  Peer old = tlsServer(leaf, {.tls11Only = true});
  Peer expiring = tlsServer(expired);
  Peer unknown = tlsServer(selfSigned);
  Peer misnamed = tlsServer(wrongName);
  const uint16_t closed = peers::freePort();
  // A leaf whose intermediate is not sent but named by its Authority
  // Information Access, on an HTTP server that logs every request.
  const CertFiles& inter = pki_.issue(
      "aia-inter",
      {.commonName = "AIA Intermediate", .dnsNames = {}, .ipAddresses = {}, .isCa = true});
  const std::string aiaRoot = pki_.dir() + "/aia";
  std::filesystem::create_directories(aiaRoot);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the HTTP server starts. The intermediate has to be really there: a host that fetched it could
  // complete the chain and would give another reply.
  std::ofstream(aiaRoot + "/inter.der", std::ios::binary) << inter.der;
  const std::string aiaLog = pki_.dir() + "/aia-http.log";
  // Started before the leaf is issued, because its port becomes part of the URL inside the leaf.
  Peer aiaHttp = peers::startHttpServer(aiaRoot, aiaLog);
  const CertFiles& aiaLeaf = pki_.issue(
      "aia-leaf", {.issuer = &inter, .caIssuersUrl = "http://" + aiaHttp.address() + "/inter.der"});
  Peer missingIntermediate = tlsServer(aiaLeaf);

  // The server sends the leaf alone, so the peer list holds one certificate while the verified
  // path holds two, with the authority added from the trust store.
  const std::vector<std::string> chain = {leaf.der, pki_.ca().der};
  const struct {
    const char* label;
    std::string origin;
    std::string reply;  // with id 1
  } kCases[] = {
      {"trusted", origin(trusted), probeReply(1, "", {leaf.der}, {chain}, "TLS 1.3")},
      {"TLS 1.2 only", origin(trusted12), probeReply(1, "", {leaf.der}, {chain}, "TLS 1.2")},
      {"IPv6 address", "https://[::1]:" + std::to_string(trusted6.port),
       probeReply(1, "", {leaf.der}, {chain}, "TLS 1.3")},
      {"name in capitals with a trailing dot", "https://LocalHost.:" + std::to_string(trusted.port),
       probeReply(1, "", {leaf.der}, {chain}, "TLS 1.3")},
      {"TLS 1.1 only", origin(old), probeReply(1, "native_tls_error")},
      {"expired", origin(expiring), probeReply(1, "native_tls_error", {expired.der})},
      {"untrusted", origin(unknown), probeReply(1, "native_tls_error", {selfSigned.der})},
      {"wrong name", origin(misnamed), probeReply(1, "native_tls_error", {wrongName.der})},
      {"refused", "https://127.0.0.1:" + std::to_string(closed), probeReply(1, "native_tls_error")},
      {"intermediate not sent, only named by the leaf", origin(missingIntermediate),
       probeReply(1, "native_tls_error", {aiaLeaf.der})},
  };
  auto host = start();
  // The comparison is an EXPECT, so one wrong reply does not hide the results of the later rows.
  for (const auto& c : kCases) {
    EXPECT_EQ(ask(*host, probeRequest(1, c.origin)), c.reply) << c.label;
  }
  // The end of its input is the host's signal to finish, with exit code 0. The HTTP log is read
  // only after that exit, so a fetch made late by the host would still be found in it.
  host->closeInput();
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
  // Nothing fetched the intermediate.
  EXPECT_EQ(peers::readFile(aiaLog).find("GET /inter.der"), std::string::npos)
      << peers::readFile(aiaLog);
}

// Covers three limits: 17 certificates in the peer list, 16 in a path and 65536 bytes for one
// certificate. Going over them shortens the reply but leaves the probe a success.
TEST_F(ProbeProcess, CertificateListsAreCutAtTheirLimits) {
  // 17 intermediates, each issued by the one before, and a leaf: 18 sent.
  std::vector<const CertFiles*> sent;
  // With no issuer given, the first intermediate is signed by the test authority, which is why the
  // full path has 19 certificates: the leaf, 17 intermediates and the root.
  const CertFiles* issuer = nullptr;
  for (int i = 0; i < 17; ++i) {
    const CertFiles& ca =
        pki_.issue("inter" + std::to_string(i), {.commonName = "Intermediate " + std::to_string(i),
                                                 .dnsNames = {},
                                                 .ipAddresses = {},
                                                 .issuer = issuer,
                                                 .isCa = true});
    // Inserting at the front gives the order in which TLS sends a chain, leaf first and each
    // issuer after its subject. The pointers are used after further issue() calls, so the
    // authority must keep its certificates at fixed addresses.
    sent.insert(sent.begin(), &ca);
    issuer = &ca;
  }
  const CertFiles& deepLeaf = pki_.issue("deep-leaf", {.issuer = issuer});
  sent.insert(sent.begin(), &deepLeaf);
  // Without the leaf, which the server already gets as its own certificate; with it in the chain
  // file it would be sent twice.
  std::vector<const CertFiles*> extra(sent.begin() + 1, sent.end());
  Peer deep = tlsServer(deepLeaf, {.chain = pki_.writeChain("deep-chain", extra)});

  // The bounds below keep this leaf over the 65536 bytes that can be listed, yet under OpenSSL's
  // default limit of about 100 KB for a received certificate list.
  const CertFiles& large = pki_.issue("large", {.extraDnsNames = 4500});
  ASSERT_GT(large.der.size(), 65536u);
  ASSERT_LT(large.der.size(), 100000u);
  Peer big = tlsServer(large);

  std::vector<std::string> first17;
  // sent[0] is the leaf, sent[1] is inter16 and sent[17] is inter0, so the first 17 run from the
  // leaf to inter1, and inter0 is the one cut.
  for (size_t i = 0; i < 17; ++i) first17.push_back(sent[i]->der);
  auto host = start();
  // The chain of 19 to the anchor is longer than 16: left out.
  EXPECT_EQ(ask(*host, probeRequest(1, origin(deep))), probeReply(1, "", first17, {}, "TLS 1.3"));
  // The only certificate is too large to list, and a path containing it is dropped too, but the
  // handshake was verified and the probe still succeeds.
  EXPECT_EQ(ask(*host, probeRequest(1, origin(big))), probeReply(1, "", {}, {}, "TLS 1.3"));
}

// Here the total size matters: a handshake may be accepted although its certificates no longer fit
// into a reply, and one certificate more makes the handshake itself fail.
TEST_F(ProbeProcess, LargeCertificateListsReachTheReplyRules) {
  // 16 intermediates of 65536 DER bytes, each issued by the one before, and
  // a leaf of 65536 bytes: the largest list whose every certificate can be
  // listed.
  std::vector<const CertFiles*> full;
  const CertFiles* issuer = nullptr;
  for (int i = 0; i < 16; ++i) {
    const CertFiles& ca = pki_.issue("max-inter" + std::to_string(i),
                                     {.commonName = "Intermediate " + std::to_string(i),
                                      .dnsNames = {},
                                      .ipAddresses = {},
                                      .issuer = issuer,
                                      .isCa = true,
                                      .derBytes = 65536});
    // After the loop and the insertion of the leaf, full[0] is the leaf, full[1] is max-inter15
    // and full[16] is max-inter0.
    full.insert(full.begin(), &ca);
    issuer = &ca;
  }
  const CertFiles& maxLeaf = pki_.issue("max-leaf", {.issuer = issuer, .derBytes = 65536});
  full.insert(full.begin(), &maxLeaf);
  std::vector<const CertFiles*> fullChain(full.begin() + 1, full.end());
  std::vector<const CertFiles*> overChain = fullChain;
  // The root adds nothing to verification, since the host trusts it already. It only raises the
  // count from 17 to 18, so the different outcome comes from the limit alone.
  overChain.push_back(&pki_.ca());
  Peer seventeen = tlsServer(maxLeaf, {.chain = pki_.writeChain("max-chain", fullChain)});
  Peer eighteen = tlsServer(maxLeaf, {.chain = pki_.writeChain("over-chain", overChain)});

  // A leaf over the listed size, and over OpenSSL's default limit too.
  const CertFiles& hugeLeaf = pki_.issue("huge-leaf", {.derBytes = 120000});
  // The success expected for this leaf means that the host accepts more than OpenSSL's default.
  Peer huge = tlsServer(hugeLeaf);

  // Three certificates (171 KB) whose reply fits its frame.
  const CertFiles* inter0 = full[16];
  // max-inter1 was issued by max-inter0, so the new leaf needs just these two: 40000 + 2 * 65536 =
  // 171072 bytes.
  const CertFiles* inter1 = full[15];
  const CertFiles& midLeaf = pki_.issue("mid-leaf", {.issuer = inter1, .derBytes = 40000});
  Peer three = tlsServer(midLeaf, {.chain = pki_.writeChain("mid-chain", {inter1, inter0})});

  // The whole reply is replaced, with no shortened lists in it. The 17 certificates come to 17 *
  // 65536 = 1114112 bytes even before they are encoded as text.
  const std::string capacity =
      R"({"version":2,"id":")" + requestId(1) +
      R"(","ok":false,"gap":"native_capacity","message":"Certificate response exceeded the host limit"})";
  const struct {
    const char* label;
    // Borrowed: the servers are declared before the table and so outlive it.
    const Peer& server;
    std::string reply;
  } kCases[] = {
      {"a leaf of 120000 bytes: not listed, no chain", huge, probeReply(1, "", {}, {}, "TLS 1.3")},
      {"three certificates of 171 KB in all", three,
       probeReply(1, "", {midLeaf.der, inter1->der, inter0->der},
                  {{midLeaf.der, inter1->der, inter0->der, pki_.ca().der}}, "TLS 1.3")},
      {"17 certificates of 65536 bytes: too large a reply", seventeen, capacity},
      {"one certificate more than the limits take: refused", eighteen,
       probeReply(1, "native_tls_error")},
  };
  auto host = start();
  for (const auto& c : kCases) {
    // The time limit is 15000 here against 5000 in the route tests, because the largest handshakes
    // carry over a megabyte of certificates.
    EXPECT_EQ(ask(*host, probeRequest(1, origin(c.server), 15000)), c.reply) << c.label;
  }
  host->closeInput();
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
}

// The target is the same in each row and only the proxy changes, so a different reply is due to
// the route.
TEST_F(ProbeProcess, FixedRoutesThroughRealProxies) {
  const CertFiles& leaf = pki_.issue("trusted");
  const CertFiles& proxyLeaf = pki_.issue("proxy");
  // A proxy whose own certificate fails is reported as an unavailable route without certificates.
  // The TLS gap stays reserved for the target.
  const CertFiles& proxyUntrusted = pki_.issue("proxy-untrusted", {.selfSigned = true});
  Peer target = tlsServer(leaf);
  Peer open = peers::startTinyproxy(pki_.dir());
  Peer denying = peers::startTinyproxy(pki_.dir(), {.denyConnect = true});
  Peer authenticating = peers::startTinyproxy(pki_.dir(), {.user = "u", .password = "p"});
  // stunnel ends the TLS connection and passes the plain CONNECT on to the open tinyproxy, so this
  // tests TLS to the target inside TLS to the proxy.
  Peer https = peers::startStunnel(pki_.dir(), proxyLeaf.cert, proxyLeaf.key, open.address());
  Peer httpsUntrusted =
      peers::startStunnel(pki_.dir(), proxyUntrusted.cert, proxyUntrusted.key, open.address());
  const uint16_t closed = peers::freePort();

  // Identical to the reply of a direct probe: the certificate of an HTTPS proxy must not appear in
  // either list.
  const std::string ok = probeReply(1, "", {leaf.der}, {{leaf.der, pki_.ca().der}}, "TLS 1.3");
  const struct {
    const char* label;
    std::string proxy;
    std::string reply;
  } kCases[] = {
      {"HTTP proxy", "http://" + open.address(), ok},
      {"HTTPS proxy", "https://localhost:" + std::to_string(https.port), ok},
      {"proxy refuses CONNECT", "http://" + denying.address(),
       probeReply(1, "native_route_unavailable")},
      {"proxy demands authentication", "http://" + authenticating.address(),
       probeReply(1, "native_proxy_auth")},
      {"proxy port closed", "http://127.0.0.1:" + std::to_string(closed),
       probeReply(1, "native_route_unavailable")},
      {"HTTPS proxy with an untrusted certificate",
       "https://localhost:" + std::to_string(httpsUntrusted.port),
       probeReply(1, "native_route_unavailable")},
  };
  auto host = start();
  for (const auto& c : kCases) {
    // The false forbids a direct connection, so a success cannot come from falling back past the
    // proxy.
    EXPECT_EQ(ask(*host, probeRequest(1, origin(target), 5000, {"fixed", c.proxy, false})), c.reply)
        << c.label;
  }
}

TEST_F(ProbeProcess, PacAndSystemRoutesThroughTheHelperAndTheEnvironment) {
  const CertFiles& leaf = pki_.issue("trusted");
  Peer target = tlsServer(leaf);
  Peer proxy = peers::startTinyproxy(pki_.dir());
  PacServer pac;
  ASSERT_TRUE(pac.started());
  // The script also offers DIRECT, but the row that uses it forbids direct connections, so only
  // the first entry can give the expected success.
  pac.put("proxy.pac", "function FindProxyForURL(url, host) { return \"PROXY " + proxy.address() +
                           "; DIRECT\"; }");
  pac.put("direct.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  const std::string ok = probeReply(1, "", {leaf.der}, {{leaf.der, pki_.ca().der}}, "TLS 1.3");
  const std::string unavailable = probeReply(1, "native_route_unavailable");
  const std::string viaProxy = "http://" + proxy.address();
  // A Route lists the mode, the fixed proxy, whether direct is allowed, and the PAC URL. The
  // bypass rows name a proxy on port 9 where the test runs none: if no_proxy were ignored, the row
  // that allows direct would fail. A missing script is no permission to go direct, even where
  // direct is allowed.
  const struct {
    const char* label;
    Route route;
    std::map<std::string, std::string> env;
    std::string reply;
  } kCases[] = {
      {"PAC names the proxy", {"pac", "", false, pac.url("proxy.pac")}, {}, ok},
      {"PAC says direct, direct allowed", {"pac", "", true, pac.url("direct.pac")}, {}, ok},
      {"PAC says direct, direct refused",
       {"pac", "", false, pac.url("direct.pac")},
       {},
       unavailable},
      {"PAC script missing", {"pac", "", true, pac.url("missing.pac")}, {}, unavailable},
      {"system: the static proxy", {"system", "", false}, {{"https_proxy", viaProxy}}, ok},
      {"system: the target bypassed, direct allowed",
       {"system", "", true},
       {{"https_proxy", "http://127.0.0.1:9"}, {"no_proxy", "localhost,127.0.0.1,::1"}},
       ok},
      {"system: the target bypassed, direct refused",
       {"system", "", false},
       {{"https_proxy", "http://127.0.0.1:9"}, {"no_proxy", "localhost,127.0.0.1,::1"}},
       unavailable},
      {"system: the PAC script of the settings",
       {"system", "", false},
       {{"auto_proxy", pac.url("proxy.pac")}},
       ok},
      {"an empty mode means system", {"", "", true}, {}, ok},
  };
  for (const auto& c : kCases) {
    // A new host for each row, because the system settings reach it through its environment.
    auto host = start(c.env);
    EXPECT_EQ(ask(*host, probeRequest(1, origin(target), 5000, c.route)), c.reply) << c.label;
  }
}

// Four ways to fail, each at another stage: certificate verification, the dial, a peer that stays
// silent until the time limit, and a CONNECT refused by the proxy.
TEST_F(ProbeProcess, FailingProbesLeaveNoDescriptorOrThreadBehind) {
  const CertFiles& selfSigned = pki_.issue("self-signed", {.selfSigned = true});
  Peer unknown = tlsServer(selfSigned);
  Peer denying = peers::startTinyproxy(pki_.dir(), {.denyConnect = true});
  peers::LoopbackServer silent;
  const uint16_t closed = peers::freePort();
  const std::vector<std::string> requests = {
      probeRequest(1, origin(unknown)),
      probeRequest(1, "https://127.0.0.1:" + std::to_string(closed)),
      probeRequest(1, "https://" + silent.address(), 500),
      probeRequest(1, origin(unknown), 5000, {"fixed", "http://" + denying.address(), false}),
  };
  auto host = start();
  const std::string fds = "/proc/" + std::to_string(host->pid()) + "/fd";
  const std::string tasks = "/proc/" + std::to_string(host->pid()) + "/task";
  // One round first, so that what a first probe sets up for good is counted.
  for (const std::string& r : requests) EXPECT_NE(ask(*host, r), "<none>");
  const int fdsBefore = countEntries(fds);
  // Ten rounds make a small leak plain: one descriptor lost by a single kind of failure adds up to
  // 10, and one lost by each kind to 40.
  for (int round = 0; round < 10; ++round) {
    for (const std::string& r : requests) {
      const std::string reply = ask(*host, r);
      // Only the failure is checked here, since the exact replies are compared in the tests above.
      EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
    }
  }
  // Counted straight after the last reply, so a descriptor that is closed only some time after its
  // probe has answered may still show up.
  EXPECT_EQ(countEntries(fds), fdsBefore);
  // The serving loop and its pool of at most 8 workers, which it keeps.
  EXPECT_LE(countEntries(tasks), 9);
}

}  // namespace
}  // namespace tarvix::e2e
