// The TLS servers and proxies that the test command starts on the Linux side
// for the Wine run (tarvix_tls_peers), as described by the file named in
// TARVIX_TLS_PEERS: "<name>.der PATH" for each certificate and
// "server.<name> HOST:PORT" for each server, "log.<name> PATH" for the
// servers whose log a test reads.
#pragma once

#include <map>
#include <string>

namespace tarvix::peers {

class TlsPeersFile {
 public:
  // Reads the file and adds the test authority ("ca.der") to the machine's
  // ROOT store (the test command removes it after the run). When either
  // fails, available() is false and skipReason() says why.
  static TlsPeersFile load();

  bool available() const { return !facts_.empty(); }
  const std::string& skipReason() const { return skipReason_; }
  // The DER bytes of the certificate `name`; throws when it is not listed.
  std::string der(const std::string& name) const;
  // "HOST:PORT" of the server `name`; throws when it is not listed.
  std::string server(const std::string& name) const;
  // What the log of the server `name` holds now; throws when it is not
  // listed.
  std::string log(const std::string& name) const;

 private:
  std::map<std::string, std::string> facts_;
  std::string skipReason_;
};

}  // namespace tarvix::peers
