// Real servers started for tests on loopback: openssl s_server, stunnel,
// tinyproxy and squid. Each lives in its own process, started by the start
// function once it listens, and is stopped by process id (SIGTERM, then
// waitpid) when the Peer is destroyed. Start functions throw
// std::runtime_error when the server does not come up; the message includes
// its log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/process.h"

namespace tarvix::peers {

struct Peer {
  PeerProcess process;
  std::string host;
  uint16_t port = 0;
  // host ":" port, with an IPv6 host in brackets.
  std::string address() const;
};

struct TlsServerOptions {
  std::string cert{};
  std::string key{};
  std::string chain{};             // extra certificates sent after the leaf (-cert_chain)
  std::string host = "127.0.0.1";  // or "::1"
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  bool tls11Only = false;  // offers TLS 1.1 and nothing else
  bool tls12Only = false;
  bool tls13Only = false;
  bool anySecurityLevel = false;  // serves keys too weak for the default level (SECLEVEL=0)
};

// openssl s_server on a port of the system's choosing. `dir` holds its log.
Peer startTlsServer(const std::string& dir, const TlsServerOptions& options);

// stunnel accepting TLS on a free 127.0.0.1 port with `cert`/`key` and
// forwarding the plain bytes to `connectAddress`.
Peer startStunnel(const std::string& dir, const std::string& cert, const std::string& key,
                  const std::string& connectAddress);

// python's http.server on 127.0.0.1, a port of the system's choosing,
// serving the files of `root`; its log (`logPath`) gets a line per request.
Peer startHttpServer(const std::string& root, const std::string& logPath);

struct ProxyOptions {
  // When set, CONNECT needs these credentials (407 without them).
  std::string user{};
  std::string password{};
  // CONNECT is refused with 403.
  bool denyConnect = false;
};

// tinyproxy on a free 127.0.0.1 port.
Peer startTinyproxy(const std::string& dir, const ProxyOptions& options = {});
// squid on a free 127.0.0.1 port (slower to start and stop than tinyproxy).
Peer startSquid(const std::string& dir, const ProxyOptions& options = {});

}  // namespace tarvix::peers
