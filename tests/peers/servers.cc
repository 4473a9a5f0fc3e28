#include "peers/servers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "peers/loopback.h"
#include "peers/pki.h"

namespace tarvix::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

[[noreturn]] void fail(const std::string& what, const PeerProcess& p) {
  throw std::runtime_error(what + " did not start:\n" + p.log());
}

// Starts a server on a port chosen here (for servers that cannot take port
// 0), trying again with another port on a clash.
template <typename MakeArgs>
Peer startOnFreePort(const std::string& what, const std::string& log, MakeArgs makeArgs,
                     std::chrono::milliseconds ready = 5s) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Peer peer;
    peer.host = "127.0.0.1";
    peer.port = freePort();
    peer.process = PeerProcess(makeArgs(peer.port), log);
    if (waitListening(peer.host, peer.port, ready)) return peer;
    if (peer.process.log().find("ddress already in use") == std::string::npos) {
      fail(what, peer.process);
    }
  }
  throw std::runtime_error(what + ": no free port");
}

}  // namespace

std::string Peer::address() const { return joinHostPort(host, port); }

Peer startTlsServer(const std::string& dir, const TlsServerOptions& o) {
  static int counter = 0;
  const std::string log = dir + "/s_server" + std::to_string(counter++) + ".log";
  std::vector<std::string> argv = {"openssl",  "s_server", "-accept", joinHostPort(o.host, 0),
                                   "-cert",    o.cert,     "-key",    o.key,
                                   "-naccept", "1000000"};
  if (!o.chain.empty()) argv.insert(argv.end(), {"-cert_chain", o.chain});
  if (!o.alpn.empty()) argv.insert(argv.end(), {"-alpn", join(o.alpn, ",")});
  if (o.tls11Only) argv.insert(argv.end(), {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  if (o.anySecurityLevel && !o.tls11Only) {
    argv.insert(argv.end(), {"-cipher", "DEFAULT:@SECLEVEL=0"});
  }
  if (o.tls12Only) argv.insert(argv.end(), {"-tls1_2"});
  if (o.tls13Only) argv.insert(argv.end(), {"-tls1_3"});
  argv.push_back("-rev");
  Peer peer;
  peer.host = o.host;
  // With a trust store s_server completes the chain itself; it must send
  // exactly the certificates given.
  peer.process =
      PeerProcess(argv, log, {{"SSL_CERT_FILE", "/nonexistent"}, {"SSL_CERT_DIR", "/nonexistent"}});
  const std::optional<std::string> accept = peer.process.waitForOutput("ACCEPT ", 5s);
  if (!accept) fail("openssl s_server", peer.process);
  const size_t colon = accept->rfind(':');
  peer.port = static_cast<uint16_t>(std::stoi(accept->substr(colon + 1)));
  return peer;
}

Peer startHttpServer(const std::string& root, const std::string& logPath) {
  Peer peer;
  peer.host = "127.0.0.1";
  peer.process = PeerProcess({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", peer.host,
                              "--directory", root, "0"},
                             logPath);
  const std::optional<std::string> line =
      peer.process.waitForOutput("Serving HTTP on 127.0.0.1 port ", 5s);
  if (!line) fail("python http.server", peer.process);
  peer.port = static_cast<uint16_t>(std::stoi(*line));
  return peer;
}

Peer startStunnel(const std::string& dir, const std::string& cert, const std::string& key,
                  const std::string& connectAddress) {
  static int counter = 0;
  const std::string name = dir + "/stunnel" + std::to_string(counter++);
  return startOnFreePort("stunnel", name + ".log", [&](uint16_t port) {
    std::ofstream(name + ".conf") << "foreground = yes\npid =\ndebug = 3\n[tunnel]\naccept = "
                                  << joinHostPort("127.0.0.1", port)
                                  << "\nconnect = " << connectAddress << "\ncert = " << cert
                                  << "\nkey = " << key << "\n";
    return std::vector<std::string>{"stunnel", name + ".conf"};
  });
}

Peer startTinyproxy(const std::string& dir, const ProxyOptions& o) {
  static int counter = 0;
  const std::string name = dir + "/tinyproxy" + std::to_string(counter++);
  // Run as root, tinyproxy drops to nobody, who must read its files.
  ::chmod(dir.c_str(), 0755);
  return startOnFreePort("tinyproxy", name + ".log", [&](uint16_t port) {
    std::ofstream conf(name + ".conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nLogLevel Info\n";
    if (::geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
    if (!o.user.empty()) conf << "BasicAuth " << o.user << " " << o.password << "\n";
    if (o.denyConnect) conf << "ConnectPort 1\n";
    conf.close();
    return std::vector<std::string>{"tinyproxy", "-d", "-c", name + ".conf"};
  });
}

Peer startSquid(const std::string& dir, const ProxyOptions& o) {
  static int counter = 0;
  const std::string tag = "tarvix" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  const std::string home = dir + "/" + tag;
  fs::create_directories(home + "/logs");
  ::chmod(dir.c_str(), 0755);
  ::chmod(home.c_str(), 0755);
  if (::geteuid() == 0) {
    // squid drops to the user proxy, which must write its logs.
    runCommand({"chown", "-R", "proxy", home + "/logs"}, home + "/chown.log");
  }
  std::string auth;
  if (!o.user.empty()) {
    runCommand({"htpasswd", "-bc", home + "/passwd", o.user, o.password}, home + "/htpasswd.log");
    ::chmod((home + "/passwd").c_str(), 0644);
    auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + home +
           "/passwd\nacl authed proxy_auth REQUIRED\nhttp_access deny !authed\n";
  }
  Peer peer = startOnFreePort(
      "squid", home + "/squid.log",
      [&](uint16_t port) {
        std::ofstream(home + "/squid.conf")
            << "http_port 127.0.0.1:" << port << "\npid_filename " << home
            << "/squid.pid\ncache_log " << home << "/logs/cache.log\naccess_log none\n"
            << "cache_store_log none\ncache deny all\nnetdb_filename none\npinger_enable off\n"
            << "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
            << "coredump_dir " << home << "\n"
            << (o.denyConnect ? "http_access deny CONNECT\n" : "") << auth
            << "http_access allow all\n";
        return std::vector<std::string>{"squid", "-n", tag, "-N", "-f", home + "/squid.conf"};
      },
      10s);
  return peer;
}

}  // namespace tarvix::peers
