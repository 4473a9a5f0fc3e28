// Starts the TLS servers and proxies that the Windows tests reach from inside
// Wine (Wine processes share the machine's loopback), writes what they need
// to know into a file, and stops the servers on SIGTERM or SIGINT.
//
// Usage: tarvix_tls_peers DIR FILE. DIR (which must exist) receives the test
// authority, the certificates and the servers' logs. FILE gets one line per
// fact, "key value": "<name>.der PATH" for each certificate (DER), and
// "server.<name> HOST:PORT" for each server. It appears (by rename) once
// every server listens.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "peers/pki.h"
#include "peers/servers.h"

namespace tarvix::peers {
namespace {

namespace fs = std::filesystem;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

int run(const std::string& dir, const std::string& file) {
  TestPki pki(dir);
  const CertFiles& inter = pki.issue(
      "inter",
      {.commonName = "Test Intermediate", .dnsNames = {}, .ipAddresses = {}, .isCa = true});
  std::map<std::string, const CertFiles*> certs = {
      {"ca", &pki.ca()},
      {"inter", &inter},
      {"chained", &pki.issue("chained", {.issuer = &inter})},
      {"unrelated", &pki.issue("unrelated", {.commonName = "unrelated", .selfSigned = true})},
      {"leaf", &pki.issue("leaf")},
      {"expired", &pki.issue("expired", {.expired = true})},
      {"selfsigned", &pki.issue("selfsigned", {.selfSigned = true})},
      {"wrongname", &pki.issue("wrongname", {.dnsNames = {"other.example"}, .ipAddresses = {}})},
      {"nameonly", &pki.issue("nameonly", {.ipAddresses = {}})},
      {"iponly", &pki.issue("iponly", {.dnsNames = {}})},
      {"origin", &pki.issue("origin", {.commonName = "origin"})},
      {"proxy", &pki.issue("proxy", {.commonName = "proxy"})},
  };
  auto tls = [&](const std::string& name, TlsServerOptions options = {}) {
    options.cert = certs.at(name)->cert;
    options.key = certs.at(name)->key;
    return startTlsServer(dir, options);
  };
  std::map<std::string, Peer> servers;
  std::map<std::string, std::string> logs;
  // The chain is sent out of order, with a certificate that belongs to no
  // chain in the middle, so that the client's report shows the order sent.
  servers["ordered"] =
      tls("chained", {.chain = pki.writeChain("sent", {certs.at("unrelated"), &inter})});
  servers["chained"] = tls("chained", {.chain = inter.cert});
  servers["tls13"] = tls("chained", {.chain = inter.cert, .tls13Only = true});
  servers["tls11"] = tls("leaf", {.tls11Only = true});
  for (const char* name : {"expired", "selfsigned", "wrongname", "nameonly"}) {
    servers[name] = tls(name);
  }
  // A leaf whose intermediate is not sent but can be fetched from the
  // address its Authority Information Access names: an HTTP server whose
  // log shows every request.
  fs::create_directories(dir + "/aia");
  std::ofstream(dir + "/aia/inter.der", std::ios::binary) << inter.der;
  servers["aia-http"] = startHttpServer(dir + "/aia", dir + "/aia-http.log");
  certs["aialeaf"] = &pki.issue(
      "aialeaf",
      {.issuer = &inter, .caIssuersUrl = "http://" + servers["aia-http"].address() + "/inter.der"});
  servers["aia"] = tls("aialeaf");
  logs["aia-http"] = dir + "/aia-http.log";
  // Certificate lists larger than TLS clients take by default: a leaf of
  // 120000 bytes, and 17 certificates of 65536 bytes.
  certs["hugeleaf"] = &pki.issue("hugeleaf", {.derBytes = 120000});
  servers["hugeleaf"] = tls("hugeleaf");
  std::vector<const CertFiles*> maxChain;
  const CertFiles* issuer = nullptr;
  for (int i = 0; i < 16; ++i) {
    issuer = &pki.issue("max-inter" + std::to_string(i),
                        {.commonName = "Intermediate " + std::to_string(i),
                         .dnsNames = {},
                         .ipAddresses = {},
                         .issuer = issuer,
                         .isCa = true,
                         .derBytes = 65536});
    maxChain.insert(maxChain.begin(), issuer);
  }
  certs["maxleaf"] = &pki.issue("maxleaf", {.issuer = issuer, .derBytes = 65536});
  servers["maxchain"] = tls("maxleaf", {.chain = pki.writeChain("maxchain", maxChain)});
  servers["iponly4"] = tls("iponly");
  servers["iponly6"] = tls("iponly", {.host = "::1"});
  servers["origin"] = tls("origin");
  servers["stunnel"] = startStunnel(dir, certs.at("proxy")->cert, certs.at("proxy")->key,
                                    servers["origin"].address());
  // HTTP proxies, and HTTPS proxies: stunnel in front of the open one.
  servers["tinyproxy"] = startTinyproxy(dir);
  servers["tinyproxy-auth"] = startTinyproxy(dir, {.user = "u", .password = "p"});
  servers["tinyproxy-deny"] = startTinyproxy(dir, {.denyConnect = true});
  servers["httpsproxy"] = startStunnel(dir, certs.at("proxy")->cert, certs.at("proxy")->key,
                                       servers["tinyproxy"].address());
  servers["httpsproxy-untrusted"] =
      startStunnel(dir, certs.at("selfsigned")->cert, certs.at("selfsigned")->key,
                   servers["tinyproxy"].address());

  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp);
    for (const auto& [name, cert] : certs) {
      const std::string path = dir + "/" + name + ".der";
      std::ofstream(path, std::ios::binary) << cert->der;
      out << name << ".der " << path << "\n";
    }
    for (const auto& [name, peer] : servers)
      out << "server." << name << " " << peer.address() << "\n";
    for (const auto& [name, path] : logs) out << "log." << name << " " << path << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) throw std::runtime_error("cannot write " + file);

  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace
}  // namespace tarvix::peers

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarvix_tls_peers DIR FILE\n";
    return 2;
  }
  // Handled, not blocked: the servers started from here inherit the mask.
  std::signal(SIGTERM, tarvix::peers::requestStop);
  std::signal(SIGINT, tarvix::peers::requestStop);
  try {
    return tarvix::peers::run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
