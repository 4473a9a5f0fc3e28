// Where a trust anchor of this machine comes from: a root the system ships
// (on Debian the ca-certificates package's roots selected in
// /etc/ca-certificates.conf), or one added on this machine (a file under
// /usr/local/share/ca-certificates, a file put into the certificate
// directory by hand, or a store named by SSL_CERT_FILE or SSL_CERT_DIR).
// An added root is the usual mark of a TLS-inspecting proxy.
#pragma once

#include <string>

namespace tarvix::client {

struct TrustPaths {
  std::string shippedList = "/etc/ca-certificates.conf";  // names relative to shippedDir
  std::string shippedDir = "/usr/share/ca-certificates";
  std::string localDir = "/usr/local/share/ca-certificates";
  std::string certDir;           // the directory OpenSSL looks roots up in
  std::string certFile;          // the file OpenSSL loads roots from
  bool fromEnvironment = false;  // certDir or certFile was set by SSL_CERT_DIR / SSL_CERT_FILE
};

// The system's paths with OpenSSL's default locations, as the environment
// sets them.
TrustPaths systemTrustPaths();

enum class AnchorSource {
  kShipped,  // a root the system ships
  kLocal,    // a root added on this machine
  kUnknown,  // found in none of the files looked at
};

struct AnchorOrigin {
  AnchorSource source = AnchorSource::kUnknown;
  std::string file;    // the file that holds it
  std::string detail;  // in words, for people
};

// Looks for the certificate `der` among the shipped roots, the local
// additions, the certificate file and the directory's entries.
AnchorOrigin classifyAnchor(const std::string& der, const TrustPaths& paths);

}  // namespace tarvix::client
