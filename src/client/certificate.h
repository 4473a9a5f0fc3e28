// What a person wants to know about one certificate, read from its DER bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace tarvix::client {

struct CertificateInfo {
  std::string subject;    // RFC 2253 text, e.g. "CN=localhost,O=Example"
  std::string issuer;     // same form
  std::string notBefore;  // "2025-01-31 12:00:00 UTC"
  std::string notAfter;   // same form
  int64_t daysLeft = 0;   // whole days from `now` to notAfter; negative once expired
  bool notYetValid = false;
  std::string keyType;  // "EC P-256", "RSA", "Ed25519", ...
  int keyBits = 0;
  std::string sha256;                     // upper-case hex pairs separated by ":"
  std::string signatureAlgorithm;         // "ecdsa-with-SHA256", "sha1WithRSAEncryption", ...
  std::vector<std::string> altNames;      // subjectAltName entries: "DNS:a.example", "IP:::1"
  std::vector<std::string> caIssuerUrls;  // Authority Information Access, caIssuers
  bool selfIssued = false;                // subject and issuer are the same name
};

// Reads a DER certificate. `now` is seconds since 1970 (UTC).
StatusOr<CertificateInfo> describeCertificate(const std::string& der, int64_t now);

}  // namespace tarvix::client
