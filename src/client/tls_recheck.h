// The client's own look at an origin's certificates, to say in words why a
// probe's chain did not verify: it fetches what the server presents without
// verifying it, then verifies that against OpenSSL's default verify
// locations (SSL_CERT_FILE and SSL_CERT_DIR, else the system's; the host's
// trust store) and the origin's name, as the host's handshake does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace tarvix::client {

struct RecheckTarget {
  std::string host;  // a DNS name or an IP literal, without brackets
  uint16_t port = 443;
  std::string proxyUrl;  // http:// or https:// proxy to tunnel through; empty: direct
  int timeoutMs = 10000;
};

// The certificates the server sent (DER, in its order, leaf first), from a
// handshake that accepts any certificate. A failure says in words which
// step failed: the name lookup, the connection, the proxy's CONNECT (with
// its status line) or the TLS handshake (with OpenSSL's reason).
StatusOr<std::vector<std::string>> fetchPresentedChain(const RecheckTarget& target);

struct Verification {
  bool verified = false;
  int error = 0;                   // OpenSSL's X509_V_ERR_* code, 0 when verified
  int depth = 0;                   // the position of the certificate the error is about
  std::string errorText;           // OpenSSL's words for `error`
  std::string reason;              // the cause in words, for people ("" when verified)
  std::vector<std::string> chain;  // DER: the verified chain (leaf first, anchor last)
};

// Verifies `presented` (leaf first) for the name `host` against the default
// verify locations, at `securityLevel` (key sizes and digests, as the
// host's TLS client). When an issuer is missing and the certificate names a
// plain-HTTP address to fetch it from (caIssuers), fetches it within
// `timeoutMs` to tell an intermediate the server does not send from an
// issuer this machine does not trust.
Verification verifyPresented(const std::vector<std::string>& presented, const std::string& host,
                             int securityLevel, int timeoutMs);

// The security level a default TLS client of this machine runs at (the
// system's OpenSSL configuration may raise it).
int defaultSecurityLevel();

}  // namespace tarvix::client
