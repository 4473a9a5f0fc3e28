// Reading a certificate with the system's own certificate functions
// (crypt32). Names are in the system's X.500 text form, most significant
// part last as in RFC 2253 ("CN=localhost, O=Example"); algorithm names are
// the system's ("sha256ECDSA").
//
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "client/certificate.h"
#include "platform/windows/windows_error.h"

namespace tarvix::client {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};

std::string nameText(const CERT_NAME_BLOB& name) {
  const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_COMMA_FLAG;
  CERT_NAME_BLOB blob = name;
  const DWORD n = ::CertNameToStrW(X509_ASN_ENCODING, &blob, flags, nullptr, 0);
  if (n <= 1) return "(empty)";
  std::wstring text(n, L'\0');
  ::CertNameToStrW(X509_ASN_ENCODING, &blob, flags, text.data(), n);
  text.resize(n - 1);
  return platform::toUtf8(text);
}

// FILETIME ticks (100 ns since 1601) to seconds since 1970.
int64_t unixSeconds(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
}

std::string timeText(const FILETIME& t) {
  SYSTEMTIME s{};
  if (!::FileTimeToSystemTime(&t, &s)) return "?";
  char text[96];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", s.wYear, s.wMonth, s.wDay,
                s.wHour, s.wMinute, s.wSecond);
  return text;
}

std::string hexPairs(const unsigned char* data, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string sha256(PCCERT_CONTEXT cert) {
  unsigned char hash[32];
  DWORD size = sizeof hash;
  if (::CertGetCertificateContextProperty(cert, CERT_SHA256_HASH_PROP_ID, hash, &size) &&
      size == sizeof hash) {
    return hexPairs(hash, size);
  }
  size = sizeof hash;
  if (::CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded,
                              cert->cbCertEncoded, hash, &size) &&
      size == sizeof hash) {
    return hexPairs(hash, size);
  }
  return "?";
}

bool blobIs(const CRYPT_OBJID_BLOB& blob, std::string_view der) {
  return blob.cbData == der.size() && std::memcmp(blob.pbData, der.data(), der.size()) == 0;
}

void describeKey(PCCERT_CONTEXT cert, CertificateInfo& info) {
  CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
  const std::string_view oid = key.Algorithm.pszObjId != nullptr ? key.Algorithm.pszObjId : "";
  info.keyBits = static_cast<int>(::CertGetPublicKeyLength(kEncoding, &key));
  if (oid == szOID_RSA_RSA) {
    info.keyType = "RSA";
  } else if (oid == szOID_ECC_PUBLIC_KEY) {
    // The curve is the algorithm's parameter, a DER object identifier.
    const struct {
      std::string_view der;
      const char* name;
      int bits;
    } kCurves[] = {
        {std::string_view("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10), "P-256", 256},
        {std::string_view("\x06\x05\x2b\x81\x04\x00\x22", 7), "P-384", 384},
        {std::string_view("\x06\x05\x2b\x81\x04\x00\x23", 7), "P-521", 521},
    };
    info.keyType = "EC";
    for (const auto& curve : kCurves) {
      if (blobIs(key.Algorithm.Parameters, curve.der)) {
        info.keyType += std::string(" ") + curve.name;
        if (info.keyBits == 0) info.keyBits = curve.bits;
      }
    }
  } else if (oid == "1.3.101.112") {
    info.keyType = "Ed25519";
    if (info.keyBits == 0) info.keyBits = 256;
  } else if (oid == "1.3.101.113") {
    info.keyType = "Ed448";
    if (info.keyBits == 0) info.keyBits = 456;
  } else {
    PCCRYPT_OID_INFO known =
        ::CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(key.Algorithm.pszObjId),
                           CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    info.keyType = known != nullptr ? platform::toUtf8(known->pwszName) : std::string(oid);
  }
}

std::string ipText(const CRYPT_DATA_BLOB& ip) {
  char text[64] = "?";
  if (ip.cbData == 4) {
    ::inet_ntop(AF_INET, ip.pbData, text, sizeof text);
  } else if (ip.cbData == 16) {
    ::inet_ntop(AF_INET6, ip.pbData, text, sizeof text);
  }
  return text;
}

// Decodes the extension `oid` of `cert` as `structType`; empty when absent
// or unreadable. The returned memory is released with LocalFree.
template <typename T>
T* decodedExtension(PCCERT_CONTEXT cert, const char* oid, const char* structType) {
  PCERT_EXTENSION ext =
      ::CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (ext == nullptr) return nullptr;
  void* decoded = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, structType, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return nullptr;
  }
  return static_cast<T*>(decoded);
}

void describeExtensions(PCCERT_CONTEXT cert, CertificateInfo& info) {
  if (auto* names = decodedExtension<CERT_ALT_NAME_INFO>(cert, szOID_SUBJECT_ALT_NAME2,
                                                         X509_ALTERNATE_NAME)) {
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
      if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        info.altNames.push_back("DNS:" + platform::toUtf8(entry.pwszDNSName));
      } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
        info.altNames.push_back("IP:" + ipText(entry.IPAddress));
      } else {
        info.altNames.push_back("(another kind of name)");
      }
    }
    ::LocalFree(names);
  }
  if (auto* access = decodedExtension<CERT_AUTHORITY_INFO_ACCESS>(cert, szOID_AUTHORITY_INFO_ACCESS,
                                                                  X509_AUTHORITY_INFO_ACCESS)) {
    for (DWORD i = 0; i < access->cAccDescr; ++i) {
      const CERT_ACCESS_DESCRIPTION& d = access->rgAccDescr[i];
      if (d.pszAccessMethod != nullptr &&
          std::string_view(d.pszAccessMethod) == szOID_PKIX_CA_ISSUERS &&
          d.AccessLocation.dwAltNameChoice == CERT_ALT_NAME_URL) {
        info.caIssuerUrls.push_back(platform::toUtf8(d.AccessLocation.pwszURL));
      }
    }
    ::LocalFree(access);
  }
  const char* signature = cert->pCertInfo->SignatureAlgorithm.pszObjId;
  PCCRYPT_OID_INFO known = ::CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(signature),
                                              CRYPT_SIGN_ALG_OID_GROUP_ID);
  info.signatureAlgorithm = known != nullptr ? platform::toUtf8(known->pwszName)
                                             : std::string(signature != nullptr ? signature : "?");
  info.selfIssued = ::CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                                                 &cert->pCertInfo->Issuer) != FALSE;
}

}  // namespace

StatusOr<CertificateInfo> describeCertificate(const std::string& der, int64_t now) {
  std::unique_ptr<const CERT_CONTEXT, CertFree> cert(
      ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size())));
  if (!cert) return Status::error("not a DER certificate");
  const CERT_INFO& body = *cert->pCertInfo;
  CertificateInfo info;
  info.subject = nameText(body.Subject);
  info.issuer = nameText(body.Issuer);
  info.notBefore = timeText(body.NotBefore);
  info.notAfter = timeText(body.NotAfter);
  // Whole days, truncated toward zero.
  info.daysLeft = (unixSeconds(body.NotAfter) - now) / 86400;
  info.notYetValid = unixSeconds(body.NotBefore) > now;
  describeKey(cert.get(), info);
  describeExtensions(cert.get(), info);
  info.sha256 = sha256(cert.get());
  return info;
}

}  // namespace tarvix::client
