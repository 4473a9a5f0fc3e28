// The named TLS servers and proxies that the network tests reach, with
// certificates from a test authority. The Linux tests start each one in
// process when first asked for it; tarvix_tls_peers starts them all for
// the Wine run. The same names mean the same servers in both.
//
// Certificates: ca, inter (an intermediate), chained (issued by inter),
// unrelated (self-signed, in no chain), leaf, expired, selfsigned, wrongname
// (for other.example only), nameonly (no address), iponly (addresses only),
// origin, proxy, aialeaf (names where inter can be fetched), hugeleaf
// (120000 bytes), maxleaf (below 16 intermediates of 65536 bytes).
//
// Servers: chained (sends chained and inter), ordered (chained, then
// unrelated and inter: out of chain order), tls12 and tls13 (chained, one
// version only), tls11 (leaf, TLS 1.1 only), expired, selfsigned, wrongname,
// nameonly, iponly4 and iponly6 (iponly on 127.0.0.1 and ::1), aia (aialeaf
// alone) and aia-http (the HTTP server that has inter, with a log of every
// request), hugeleaf, maxchain (maxleaf and its 16 intermediates), origin,
// stunnel (TLS with proxy in front of origin), tinyproxy, tinyproxy-auth
// (needs u:p), tinyproxy-deny (refuses CONNECT), httpsproxy (stunnel with
// proxy in front of tinyproxy), httpsproxy-untrusted (the same with
// selfsigned).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "peers/pki.h"
#include "peers/servers.h"

namespace tarvix::peers {

class TlsPeerSet {
 public:
  // Certificates from `pki`; servers' files and logs in its directory. The
  // files' names start with `prefix`, apart from those of other users of
  // `pki`.
  explicit TlsPeerSet(TestPki& pki, std::string prefix = "")
      : pki_(pki), prefix_(std::move(prefix)) {}
  TlsPeerSet(const TlsPeerSet&) = delete;
  TlsPeerSet& operator=(const TlsPeerSet&) = delete;

  // Every name of a certificate, of a server, of a server with a log.
  static const std::vector<std::string>& certificateNames();
  static const std::vector<std::string>& serverNames();
  static const std::vector<std::string>& logNames();

  // The certificate `name`, made on first use. Throws on an unknown name.
  const CertFiles& cert(const std::string& name);
  // "HOST:PORT" of the server `name`, started on first use (and stopped
  // with the set). Throws on an unknown name or when it does not start.
  std::string server(const std::string& name);
  // The path of the log of the server `name` (started on first use).
  std::string logPath(const std::string& name);

 private:
  Peer start(const std::string& name);
  const CertFiles& issue(const std::string& name, const CertOptions& options = {});

  TestPki& pki_;
  std::string prefix_;
  std::map<std::string, Peer> servers_;
};

}  // namespace tarvix::peers
