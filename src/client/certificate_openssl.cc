#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "client/certificate.h"

namespace tarvix::client {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string("(empty)");
}

std::string timeText(const ASN1_TIME* t) {
  struct tm tm = {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void describeKey(X509* cert, CertificateInfo& info) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert));
  if (!key) {
    info.keyType = "unreadable";
    return;
  }
  info.keyBits = EVP_PKEY_get_bits(key.get());
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      info.keyType = "RSA";
      return;
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      info.keyType = "EC";
      if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) == 1) {
        const int nid = OBJ_txt2nid(group);
        const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
        info.keyType += std::string(" ") + (nist != nullptr ? nist : group);
      }
      return;
    }
    case EVP_PKEY_ED25519:
      info.keyType = "Ed25519";
      return;
    case EVP_PKEY_ED448:
      info.keyType = "Ed448";
      return;
    default:
      info.keyType = OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()));
  }
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  char text[64] = "?";
  if (n == 4) {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  } else if (n == 16) {
    // Compressed as inet_ntop would be is not needed for reading; the
    // longest run of zero groups is still shortened to "::".
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
      if (j - i > bestLen) {
        best = i;
        bestLen = j - i;
      }
      i = j == i ? i + 1 : j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
      if (bestLen > 1 && i == best) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ":";
      char group[8];
      std::snprintf(group, sizeof group, "%x", b[2 * i] << 8 | b[2 * i + 1]);
      out += group;
    }
    return out;
  }
  return text;
}

void describeExtensions(X509* cert, CertificateInfo& info) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      info.altNames.push_back("DNS:" +
                              std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                          static_cast<size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD) {
      info.altNames.push_back("IP:" + ipText(name->d.iPAddress));
    } else {
      info.altNames.push_back("(another kind of name)");
    }
  }
  GENERAL_NAMES_free(names);
  auto* access = static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
  for (int i = 0; access != nullptr && i < sk_ACCESS_DESCRIPTION_num(access); ++i) {
    const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(access, i);
    if (OBJ_obj2nid(d->method) == NID_ad_ca_issuers && d->location->type == GEN_URI) {
      const ASN1_IA5STRING* uri = d->location->d.uniformResourceIdentifier;
      info.caIssuerUrls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                     static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  AUTHORITY_INFO_ACCESS_free(access);
  info.signatureAlgorithm = OBJ_nid2ln(X509_get_signature_nid(cert));
  info.selfIssued = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

}  // namespace

StatusOr<CertificateInfo> describeCertificate(const std::string& der, int64_t now) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Status::error("not a DER certificate");
  CertificateInfo info;
  info.subject = nameText(X509_get_subject_name(cert.get()));
  info.issuer = nameText(X509_get_issuer_name(cert.get()));
  info.notBefore = timeText(X509_get0_notBefore(cert.get()));
  info.notAfter = timeText(X509_get0_notAfter(cert.get()));
  std::unique_ptr<ASN1_TIME, Asn1TimeFree> nowTime(
      ASN1_TIME_set(nullptr, static_cast<time_t>(now)));
  int days = 0;
  int seconds = 0;
  if (nowTime && ASN1_TIME_diff(&days, &seconds, nowTime.get(), X509_get0_notAfter(cert.get()))) {
    info.daysLeft = days;
  }
  info.notYetValid =
      nowTime && ASN1_TIME_compare(X509_get0_notBefore(cert.get()), nowTime.get()) > 0;
  describeKey(cert.get(), info);
  describeExtensions(cert.get(), info);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &mdLen) == 1) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < mdLen; ++i) {
      if (i > 0) info.sha256 += ':';
      info.sha256 += kHex[md[i] >> 4];
      info.sha256 += kHex[md[i] & 15];
    }
  }
  return info;
}

}  // namespace tarvix::client
