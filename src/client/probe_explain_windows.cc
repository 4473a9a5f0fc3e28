// The explanations of a probe's result in the Windows client. A chain that
// did not verify is verified again here, with the system's chain engine and
// SSL policy, from the certificates the host's reply lists as presented by
// the server, against this machine's certificate stores and the origin's
// name, as the host's own verification does (no certificate fetched from the
// network). The client does not connect to the origin itself, and does not
// say where a verified chain's root comes from.
//
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/base64.h"
#include "client/certificate.h"
#include "client/probe_explain.h"
#include "platform/windows/windows_error.h"
#include "rules/target.h"

namespace tarvix::client {
namespace {

constexpr DWORD kChainFromLocalStoresOnly = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL |
                                            CERT_CHAIN_DISABLE_AIA |
                                            CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;

std::string der(PCCERT_CONTEXT c) {
  return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The address bytes of an IP literal; empty for a name.
std::string addressBytes(const std::string& host) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<char*>(bytes), 4);
  }
  if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<char*>(bytes), 16);
  }
  return {};
}

bool hasAddress(PCCERT_CONTEXT leaf, const std::string& ip) {
  PCERT_EXTENSION ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension,
                                            leaf->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == ip.size() &&
            std::memcmp(e.IPAddress.pbData, ip.data(), ip.size()) == 0;
  }
  ::LocalFree(names);
  return found;
}

std::string hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

struct Recheck {
  std::string reason;
  std::string detail;  // the chain engine's and the policy's codes
};

Recheck verifyPresented(const std::vector<std::string>& presented, const std::string& host,
                        int64_t now) {
  Recheck out;
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) {
    out.reason = "cannot re-check: " + platform::windowsMessage(::GetLastError());
    return out;
  }
  PCCERT_CONTEXT leaf = nullptr;
  for (size_t i = 0; i < presented.size(); ++i) {
    const std::string& d = presented[i];
    if (!::CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(d.data()),
            static_cast<DWORD>(d.size()), CERT_STORE_ADD_ALWAYS, i == 0 ? &leaf : nullptr) &&
        i == 0) {
      ::CertCloseStore(store, 0);
      out.reason = "the server sent something that is not a certificate";
      return out;
    }
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf, nullptr, store, &para, kChainFromLocalStoresOnly,
                                 nullptr, &chain)) {
    out.reason = "cannot re-check: " + platform::windowsMessage(::GetLastError());
    ::CertFreeCertificateContext(leaf);
    ::CertCloseStore(store, 0);
    return out;
  }
  const std::string ip = addressBytes(host);
  StatusOr<std::wstring> wideName = platform::toWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = ip.empty() && wideName.ok() ? wideName->data() : nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS policyStatus{};
  policyStatus.cbSize = sizeof policyStatus;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &policyStatus)) {
    policyStatus.dwError = ::GetLastError();
  }
  const DWORD chainStatus = chain->TrustStatus.dwErrorStatus;
  out.detail = "chain status " + hex(chainStatus) + ", SSL policy " + hex(policyStatus.dwError);
  if (policyStatus.dwError != 0) {
    out.detail += " (" + platform::windowsMessage(policyStatus.dwError) + ")";
  }

  // The elements of the chain the engine built, leaf first.
  const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
  std::vector<const CERT_CHAIN_ELEMENT*> elements;
  for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
    elements.push_back(simple->rgpElement[i]);
  }
  auto info = [&](const CERT_CHAIN_ELEMENT* e) {
    StatusOr<CertificateInfo> i = describeCertificate(der(e->pCertContext), now);
    return i.ok() ? *i : CertificateInfo{};
  };
  auto at = [&](size_t depth, const CertificateInfo& i) {
    return std::string(depth == 0 ? "the server's certificate" : "the certificate") + " (" +
           i.subject + ")";
  };
  const CertificateInfo leafInfo = info(elements.empty() ? nullptr : elements.front());
  const bool nameMismatch = policyStatus.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) ||
                            (!ip.empty() && !hasAddress(leaf, ip));
  for (size_t depth = 0; depth < elements.size() && out.reason.empty(); ++depth) {
    if ((elements[depth]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) == 0) continue;
    const CertificateInfo i = info(elements[depth]);
    out.reason = i.notYetValid
                     ? "not yet valid: " + at(depth, i) + " is valid only from " + i.notBefore +
                           " (to " + i.notAfter + "); check this machine's clock too"
                     : "expired: " + at(depth, i) + " expired on " + i.notAfter + " (valid from " +
                           i.notBefore + " to " + i.notAfter + ")";
  }
  if (out.reason.empty() && !elements.empty() && (chainStatus & CERT_TRUST_IS_PARTIAL_CHAIN)) {
    const CertificateInfo last = info(elements.back());
    out.reason = "unknown issuer: no certificate in this machine's stores issued " + last.subject +
                 " (issuer " + last.issuer + "), and the server sent " +
                 std::to_string(presented.size()) +
                 (presented.size() == 1 ? " certificate" : " certificates") +
                 " and none that did. Either that issuer is an authority this machine does not "
                 "trust, or the server leaves out an intermediate certificate";
  } else if (out.reason.empty() && !elements.empty() &&
             (chainStatus & CERT_TRUST_IS_UNTRUSTED_ROOT)) {
    const CertificateInfo last = info(elements.back());
    out.reason = elements.size() == 1
                     ? "self-signed: the server's certificate (" + last.subject +
                           ") is signed by its own key, and this machine's Root store does not "
                           "hold it"
                     : "unknown root: the chain the server sent ends at the root " + last.subject +
                           ", which this machine's Root store does not hold";
  } else if (out.reason.empty() && nameMismatch) {
    out.reason = "name mismatch: the server's certificate is not for " + host + "; " +
                 (leafInfo.altNames.empty()
                      ? "it has no subjectAltName (its subject is " + leafInfo.subject + ")"
                      : "its subjectAltNames are " + joined(leafInfo.altNames));
  } else if (out.reason.empty() && (chainStatus != CERT_TRUST_NO_ERROR || policyStatus.dwError)) {
    out.reason = "the chain did not verify (see the codes below)";
  }
  ::CertFreeCertificateChain(chain);
  ::CertFreeCertificateContext(leaf);
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace

std::string explainAnchors(const Reply&) { return {}; }

std::string explainFailure(const Command& c, const Reply& reply, Progress&) {
  StatusOr<rules::Url> target = rules::parseTarget(c.origin);
  if (!target.ok()) return {};
  if (reply.Peer.empty()) {
    return "re-check:  the reply lists no certificate from the server, and this build of "
           "tarvix-client does not connect to the origin itself\n";
  }
  std::vector<std::string> presented;
  for (const std::string& text : reply.Peer) {
    std::string d;
    if (base64Decode(text, d)) presented.push_back(std::move(d));
  }
  const Recheck r =
      verifyPresented(presented, target->host, static_cast<int64_t>(std::time(nullptr)));
  std::string out = "re-check:  this client verified the " + std::to_string(presented.size()) +
                    (presented.size() == 1 ? " certificate" : " certificates") +
                    " the server presented (as the reply lists them) against this machine's "
                    "certificate stores for the name " +
                    target->host + "\n";
  if (r.reason.empty()) {
    return out +
           "reason:    none found: they verify now, so the host's failure lay elsewhere (the "
           "connection on its route, the handshake itself) or the stores have changed since\n";
  }
  out += "reason:    " + r.reason + "\n";
  if (!r.detail.empty()) out += "windows:   " + r.detail + "\n";
  return out;
}

}  // namespace tarvix::client
