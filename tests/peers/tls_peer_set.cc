#include "peers/tls_peer_set.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarvix::peers {

const std::vector<std::string>& TlsPeerSet::certificateNames() {
  static const std::vector<std::string> names = {"ca",       "inter",    "chained",    "unrelated",
                                                 "leaf",     "expired",  "selfsigned", "wrongname",
                                                 "nameonly", "iponly",   "origin",     "proxy",
                                                 "aialeaf",  "hugeleaf", "maxleaf"};
  return names;
}

const std::vector<std::string>& TlsPeerSet::serverNames() {
  static const std::vector<std::string> names = {"chained",
                                                 "ordered",
                                                 "tls12",
                                                 "tls13",
                                                 "tls11",
                                                 "expired",
                                                 "selfsigned",
                                                 "wrongname",
                                                 "nameonly",
                                                 "iponly4",
                                                 "iponly6",
                                                 "aia-http",
                                                 "aia",
                                                 "hugeleaf",
                                                 "maxchain",
                                                 "origin",
                                                 "stunnel",
                                                 "tinyproxy",
                                                 "tinyproxy-auth",
                                                 "tinyproxy-deny",
                                                 "httpsproxy",
                                                 "httpsproxy-untrusted"};
  return names;
}

const std::vector<std::string>& TlsPeerSet::logNames() {
  static const std::vector<std::string> names = {"aia-http"};
  return names;
}

const CertFiles& TlsPeerSet::cert(const std::string& name) {
  if (name == "ca") return pki_.ca();
  if (name == "inter") {
    return issue(
        name, {.commonName = "Test Intermediate", .dnsNames = {}, .ipAddresses = {}, .isCa = true});
  }
  if (name == "chained") return issue(name, {.issuer = &cert("inter")});
  if (name == "unrelated") return issue(name, {.commonName = "unrelated", .selfSigned = true});
  if (name == "leaf") return issue(name);
  if (name == "expired") return issue(name, {.expired = true});
  if (name == "selfsigned") return issue(name, {.selfSigned = true});
  if (name == "wrongname") {
    return issue(name, {.dnsNames = {"other.example"}, .ipAddresses = {}});
  }
  if (name == "nameonly") return issue(name, {.ipAddresses = {}});
  if (name == "iponly") return issue(name, {.dnsNames = {}});
  if (name == "origin") return issue(name, {.commonName = "origin"});
  if (name == "proxy") return issue(name, {.commonName = "proxy"});
  if (name == "aialeaf") {
    const CertFiles& inter = cert("inter");
    return issue(name,
                 {.issuer = &inter, .caIssuersUrl = "http://" + server("aia-http") + "/inter.der"});
  }
  if (name == "hugeleaf") return issue(name, {.derBytes = 120000});
  if (name == "maxleaf") {
    const CertFiles* issuer = nullptr;
    for (int i = 0; i < 16; ++i) {
      issuer = &issue("max-inter" + std::to_string(i),
                      {.commonName = "Intermediate " + std::to_string(i),
                       .dnsNames = {},
                       .ipAddresses = {},
                       .issuer = issuer,
                       .isCa = true,
                       .derBytes = 65536});
    }
    return issue(name, {.issuer = issuer, .derBytes = 65536});
  }
  throw std::runtime_error("no certificate named " + name);
}

std::string TlsPeerSet::server(const std::string& name) {
  auto it = servers_.find(name);
  if (it == servers_.end()) it = servers_.emplace(name, start(name)).first;
  return it->second.address();
}

std::string TlsPeerSet::logPath(const std::string& name) {
  if (name != "aia-http") throw std::runtime_error("no log for the server " + name);
  server(name);
  return pki_.dir() + "/" + prefix_ + "aia-http.log";
}

const CertFiles& TlsPeerSet::issue(const std::string& name, const CertOptions& options) {
  return pki_.issue(prefix_ + name, options);
}

Peer TlsPeerSet::start(const std::string& name) {
  const std::string& dir = pki_.dir();
  auto tls = [&](const std::string& certName, TlsServerOptions options = {}) {
    options.cert = cert(certName).cert;
    options.key = cert(certName).key;
    return startTlsServer(dir, options);
  };
  // The chain is sent out of order, with a certificate that belongs to no
  // chain in the middle, so that the client's report shows the order sent.
  if (name == "ordered") {
    return tls("chained",
               {.chain = pki_.writeChain(prefix_ + "sent", {&cert("unrelated"), &cert("inter")})});
  }
  if (name == "chained") return tls("chained", {.chain = cert("inter").cert});
  if (name == "tls12") return tls("chained", {.chain = cert("inter").cert, .tls12Only = true});
  if (name == "tls13") return tls("chained", {.chain = cert("inter").cert, .tls13Only = true});
  if (name == "tls11") return tls("leaf", {.tls11Only = true});
  for (const char* plain :
       {"expired", "selfsigned", "wrongname", "nameonly", "hugeleaf", "origin"}) {
    if (name == plain) return tls(name);
  }
  if (name == "aia-http") {
    std::filesystem::create_directories(dir + "/" + prefix_ + "aia");
    std::ofstream(dir + "/aia/inter.der", std::ios::binary) << cert("inter").der;
    return startHttpServer(dir + "/" + prefix_ + "aia", dir + "/" + prefix_ + "aia-http.log");
  }
  if (name == "aia") return tls("aialeaf");
  if (name == "maxchain") {
    cert("maxleaf");
    std::vector<const CertFiles*> chain;
    for (int i = 15; i >= 0; --i) chain.push_back(&issue("max-inter" + std::to_string(i)));
    return tls("maxleaf", {.chain = pki_.writeChain(prefix_ + "maxchain", chain)});
  }
  if (name == "iponly4") return tls("iponly");
  if (name == "iponly6") return tls("iponly", {.host = "::1"});
  if (name == "stunnel") {
    return startStunnel(dir, cert("proxy").cert, cert("proxy").key, server("origin"));
  }
  if (name == "tinyproxy") return startTinyproxy(dir);
  if (name == "tinyproxy-auth") return startTinyproxy(dir, {.user = "u", .password = "p"});
  if (name == "tinyproxy-deny") return startTinyproxy(dir, {.denyConnect = true});
  if (name == "httpsproxy") {
    return startStunnel(dir, cert("proxy").cert, cert("proxy").key, server("tinyproxy"));
  }
  if (name == "httpsproxy-untrusted") {
    return startStunnel(dir, cert("selfsigned").cert, cert("selfsigned").key, server("tinyproxy"));
  }
  throw std::runtime_error("no server named " + name);
}

}  // namespace tarvix::peers
