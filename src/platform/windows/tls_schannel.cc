#include "platform/windows/tls_schannel.h"

#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tls_wire.h"
#include "platform/windows/windows_error.h"

namespace tarvix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kVerifyFailed = "certificate verify failed: ";
constexpr std::string_view kUnknownAuthority = "certificate signed by unknown authority";
constexpr std::string_view kNotTimeValid = "certificate has expired or is not yet valid";
constexpr std::string_view kRevoked = "certificate is revoked";
constexpr std::string_view kWrongAddress = "certificate is not valid for the address ";
constexpr std::string_view kClosedInHandshake = "tls handshake failed: connection closed";
constexpr std::string_view kOldProtocol = "tls handshake failed: protocol version below TLS 1.2";

// Requests of every InitializeSecurityContextW call: a stream connection
// with SChannel's usual protections, token memory allocated by SChannel, and
// no client certificate chosen on our behalf.
constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_USE_SUPPLIED_CREDS;

// Enough for one whole TLS record.
constexpr size_t kReadChunk = 16384 + 2048;

Status secError(SECURITY_STATUS s, std::string_view what) {
  return windowsError(static_cast<DWORD>(s), what);
}

bool ipBytes(const std::string& host, std::string& out) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) {
    out.assign(reinterpret_cast<char*>(buf), 4);
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    out.assign(reinterpret_cast<char*>(buf), 16);
    return true;
  }
  return false;
}

std::string der(PCCERT_CONTEXT cert) {
  return std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
}

// The SEC_APPLICATION_PROTOCOLS input buffer offering `protocols` by ALPN;
// empty when none is offered.
std::string alpnBuffer(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  if (wire.empty()) return wire;
  constexpr size_t kList = offsetof(SEC_APPLICATION_PROTOCOLS, ProtocolLists);
  const unsigned long listsSize = static_cast<unsigned long>(
      offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolList) + wire.size());
  const SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT ext = SecApplicationProtocolNegotiationExt_ALPN;
  const unsigned short listSize = static_cast<unsigned short>(wire.size());
  std::string buf(kList + listsSize, '\0');
  std::memcpy(buf.data(), &listsSize, sizeof listsSize);
  std::memcpy(buf.data() + kList + offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtoNegoExt), &ext,
              sizeof ext);
  std::memcpy(buf.data() + kList + offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolListSize),
              &listSize, sizeof listSize);
  std::memcpy(buf.data() + kList + offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolList),
              wire.data(), wire.size());
  return buf;
}

// Whether the certificate's subject alternative names carry the IP address
// `ip` (4 or 16 bytes).
bool certificateHasAddress(PCCERT_CONTEXT cert, const std::string& ip) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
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

std::string trustProblem(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return std::string(kNotTimeValid);
  if (status & CERT_TRUST_IS_REVOKED) return std::string(kRevoked);
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return std::string(kUnknownAuthority);
  }
  char text[64];
  std::snprintf(text, sizeof text, "certificate chain error 0x%lx",
                static_cast<unsigned long>(status));
  return text;
}

// The chain is built from what the server sent and the local stores only:
// no certificate fetched from an Authority Information Access URL or from any
// other URL, and no root fetched by the automatic root update. Such a fetch
// would wait on the network outside the probe's deadline and cancellation,
// by the system's route rather than the probe's, and could accept a chain
// that the server did not send whole. Revocation is not checked (no
// revocation flag), so nothing else goes out either.
constexpr DWORD kChainFromLocalStoresOnly = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL |
                                            CERT_CHAIN_DISABLE_AIA |
                                            CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;

struct Verification {
  Status status;
  std::vector<std::string> chain;  // leaf first, trust anchor last
};

// Verifies `leaf` (with the other certificates the server sent in its store)
// against the system's trust store for `serverName`: the chain engine builds
// the chain, the SSL policy checks it and a DNS name, and the chain's own
// trust status must be clean (Wine's policy lets a partial chain pass). An
// address is matched against the certificate's IP address entries here.
Verification verify(PCCERT_CONTEXT leaf, const std::string& serverName) {
  Verification out;
  std::string ip;
  const bool isAddress = ipBytes(serverName, ip);
  StatusOr<std::wstring> wideName = toWide(serverName);
  if (!wideName.ok()) {
    out.status = wideName.status();
    return out;
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &para,
                                 kChainFromLocalStoresOnly, nullptr, &chain)) {
    out.status = windowsError(::GetLastError(), "CertGetCertificateChain");
    return out;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = isAddress ? nullptr : wideName->data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS policyStatus{};
  policyStatus.cbSize = sizeof policyStatus;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &policyStatus)) {
    out.status = windowsError(::GetLastError(), "CertVerifyCertificateChainPolicy");
  } else if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    out.status =
        Status::error(std::string(kVerifyFailed) + trustProblem(chain->TrustStatus.dwErrorStatus));
  } else if (policyStatus.dwError != 0) {
    out.status = Status::error(std::string(kVerifyFailed) + windowsMessage(policyStatus.dwError));
  } else if (isAddress && !certificateHasAddress(leaf, ip)) {
    out.status =
        Status::error(std::string(kVerifyFailed) + std::string(kWrongAddress) + serverName);
  } else {
    for (DWORD i = 0; i < chain->cChain; ++i) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
      for (DWORD j = 0; j < simple->cElement; ++j) {
        out.chain.push_back(der(simple->rgpElement[j]->pCertContext));
      }
    }
  }
  ::CertFreeCertificateChain(chain);
  return out;
}

// The certificates of SChannel's view of the peer, leaf first. Only used
// when the Certificate message could not be read on the wire (TLS 1.3, where
// it is encrypted with keys SChannel does not give out). The store's order of
// enumeration is not documented, so it is not relied on: the certificates
// are put in the order the protocol asks servers to send them (see
// orderAsSent), which is the order sent for every server that follows it.
// A certificate sent twice is held once by the store, and reported once.
std::vector<std::string> storeCertificates(PCCERT_CONTEXT leaf) {
  std::vector<std::string> others;
  PCCERT_CONTEXT c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(leaf->hCertStore, c)) != nullptr) {
    if (!::CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, leaf->pCertInfo)) {
      others.push_back(der(c));
    }
  }
  return orderAsSent(der(leaf), others);
}

// A TLS connection over a Conn. Destruction deletes the security context
// without a closure alert and then closes the transport.
class SchannelConn final : public Conn {
 public:
  explicit SchannelConn(std::unique_ptr<Conn> transport) : transport_(std::move(transport)) {}
  ~SchannelConn() override {
    if (haveContext_) ::DeleteSecurityContext(&context_);
    if (haveCredentials_) ::FreeCredentialsHandle(&credentials_);
  }

  StatusOr<size_t> read(char* buf, size_t n) override {
    for (;;) {
      if (plainAt_ < plain_.size()) {
        const size_t take = std::min(n, plain_.size() - plainAt_);
        std::memcpy(buf, plain_.data() + plainAt_, take);
        plainAt_ += take;
        return take;
      }
      if (peerClosed_) return size_t{0};
      if (!incoming_.empty()) {
        SecBuffer bufs[4] = {
            {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        const SECURITY_STATUS s = ::DecryptMessage(&context_, &desc, 0, nullptr);
        if (s == SEC_E_OK || s == SEC_I_RENEGOTIATE || s == SEC_I_CONTEXT_EXPIRED) {
          std::string data, extra;
          for (const SecBuffer& b : bufs) {
            if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
              data.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            } else if (b.BufferType == SECBUFFER_EXTRA && b.pvBuffer != nullptr) {
              extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            }
          }
          plain_ = std::move(data);
          plainAt_ = 0;
          incoming_ = std::move(extra);
          if (s == SEC_I_CONTEXT_EXPIRED) peerClosed_ = true;
          if (s == SEC_I_RENEGOTIATE) {
            // Post-handshake messages (TLS 1.3 tickets, key updates) go back
            // through the handshake call.
            if (Status r = runHandshake(nullptr, {}, false, nullptr); !r.ok()) return r;
          }
          continue;
        }
        if (s != SEC_E_INCOMPLETE_MESSAGE) return secError(s, "tls read failed");
      }
      StatusOr<size_t> got = fill(nullptr);
      if (!got.ok()) return got.status();
      if (*got == 0) return size_t{0};
    }
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      const size_t chunk = std::min<size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string message(sizes_.cbHeader + chunk + sizes_.cbTrailer, '\0');
      std::memcpy(message.data() + sizes_.cbHeader, data.data(), chunk);
      SecBuffer bufs[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, message.data()},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, message.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, message.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      const SECURITY_STATUS s = ::EncryptMessage(&context_, 0, &desc, 0);
      if (s != SEC_E_OK) return secError(s, "tls write failed");
      message.resize(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
      if (Status w = transport_->write(message); !w.ok()) return w;
      data.remove_prefix(chunk);
    }
    return Status();
  }

  Status setDeadline(std::optional<Clock::time_point> deadline) override {
    return transport_->setDeadline(deadline);
  }

  Conn& transport() { return *transport_; }

  // Fresh credentials for this connection alone: TLS 1.2 and newer, no
  // client certificate, validation left to the caller.
  Status acquireCredentials() {
    TLS_PARAMETERS tls{};
    tls.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS cred{};
    cred.dwVersion = SCH_CREDENTIALS_VERSION;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    cred.cTlsParameters = 1;
    cred.pTlsParameters = &tls;
    SECURITY_STATUS s = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                    SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                                    nullptr, &credentials_, nullptr);
    if (s != SEC_E_OK) {
      // Windows before 10 1809 knows only the older structure (and no TLS 1.3).
      SCHANNEL_CRED old{};
      old.dwVersion = SCHANNEL_CRED_VERSION;
      old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      old.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
      s = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                      SECPKG_CRED_OUTBOUND, nullptr, &old, nullptr, nullptr,
                                      &credentials_, nullptr);
    }
    if (s != SEC_E_OK) return secError(s, "AcquireCredentialsHandle");
    haveCredentials_ = true;
    return Status();
  }

  // Runs InitializeSecurityContextW until the handshake completes, feeding it
  // the transport's bytes and writing its tokens. `initial` starts a new
  // context for `target` (null: no server name indication) offering `alpn`;
  // otherwise it continues the context with the bytes already buffered.
  Status runHandshake(const wchar_t* target, std::string alpn, bool initial,
                      ServerCertificateSniffer* sniffer) {
    bool first = initial;
    for (;;) {
      SecBuffer in[2] = {{0, SECBUFFER_EMPTY, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      bool haveInput = true;
      if (first) {
        if (alpn.empty()) {
          haveInput = false;
        } else {
          in[0] = {static_cast<unsigned long>(alpn.size()), SECBUFFER_APPLICATION_PROTOCOLS,
                   alpn.data()};
          inDesc.cBuffers = 1;
        }
      } else {
        in[0] = {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()};
      }
      SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
      ULONG attributes = 0;
      const SECURITY_STATUS s =
          ::InitializeSecurityContextW(&credentials_, first ? nullptr : &context_,
                                       first ? const_cast<wchar_t*>(target) : nullptr, kRequest, 0,
                                       0, haveInput ? &inDesc : nullptr, 0,
                                       first ? &context_ : nullptr, &outDesc, &attributes, nullptr);
      if (first && !FAILED(s)) haveContext_ = true;
      std::string token;
      if (out[0].pvBuffer != nullptr) {
        token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        ::FreeContextBuffer(out[0].pvBuffer);
      }
      if (out[1].pvBuffer != nullptr) ::FreeContextBuffer(out[1].pvBuffer);
      if (!token.empty()) {
        Status w = transport_->write(token);
        if (!w.ok() && !FAILED(s)) return w;
      }
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        if (Status r = fillForHandshake(sniffer); !r.ok()) return r;
        continue;
      }
      if (!first) {
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer <= incoming_.size()) {
          incoming_.erase(0, incoming_.size() - in[1].cbBuffer);
        } else {
          incoming_.clear();
        }
      }
      if (s == SEC_E_OK) return Status();
      if (s != SEC_I_CONTINUE_NEEDED && s != SEC_I_INCOMPLETE_CREDENTIALS) {
        return secError(s, "tls handshake failed");
      }
      first = false;
      if (incoming_.empty()) {
        if (Status r = fillForHandshake(sniffer); !r.ok()) return r;
      }
    }
  }

  Status querySizes() {
    const SECURITY_STATUS s =
        ::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    return s == SEC_E_OK ? Status() : secError(s, "QueryContextAttributes");
  }

  CtxtHandle& context() { return context_; }

 private:
  // Appends what the transport gives to the received bytes; 0 at its end.
  StatusOr<size_t> fill(ServerCertificateSniffer* sniffer) {
    char buf[kReadChunk];
    StatusOr<size_t> got = transport_->read(buf, sizeof buf);
    if (got.ok() && *got > 0) {
      incoming_.append(buf, *got);
      if (sniffer != nullptr) sniffer->feed(std::string_view(buf, *got));
    }
    return got;
  }

  Status fillForHandshake(ServerCertificateSniffer* sniffer) {
    StatusOr<size_t> got = fill(sniffer);
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::error(std::string(kClosedInHandshake));
    return Status();
  }

  std::unique_ptr<Conn> transport_;
  CredHandle credentials_{};
  bool haveCredentials_ = false;
  CtxtHandle context_{};
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string incoming_;  // received bytes SChannel has not consumed yet
  std::string plain_;     // decrypted bytes from plainAt_ on not returned yet
  size_t plainAt_ = 0;
  bool peerClosed_ = false;
};

}  // namespace

std::vector<std::string> orderAsSent(const std::string& leaf,
                                     const std::vector<std::string>& others) {
  auto parse = [](const std::string& bytes) {
    return ::CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size()));
  };
  std::vector<std::string> out = {leaf};
  std::vector<PCCERT_CONTEXT> rest;
  for (const std::string& bytes : others) rest.push_back(parse(bytes));
  std::vector<bool> taken(rest.size(), false);
  const PCCERT_CONTEXT leafContext = parse(leaf);
  // Each next certificate is the first one left whose subject is the issuer
  // of the one before; the chain ends at a certificate that issued itself.
  for (PCCERT_CONTEXT current = leafContext; current != nullptr;) {
    CERT_INFO* info = current->pCertInfo;
    PCCERT_CONTEXT next = nullptr;
    if (!::CertCompareCertificateName(X509_ASN_ENCODING, &info->Issuer, &info->Subject)) {
      for (size_t i = 0; i < rest.size() && next == nullptr; ++i) {
        if (!taken[i] && rest[i] != nullptr &&
            ::CertCompareCertificateName(X509_ASN_ENCODING, &info->Issuer,
                                         &rest[i]->pCertInfo->Subject)) {
          taken[i] = true;
          out.push_back(others[i]);
          next = rest[i];
        }
      }
    }
    current = next;
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (!taken[i]) out.push_back(others[i]);
    if (rest[i] != nullptr) ::CertFreeCertificateContext(rest[i]);
  }
  if (leafContext != nullptr) ::CertFreeCertificateContext(leafContext);
  return out;
}

TlsResult schannelHandshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                            const TlsSettings& settings) {
  TlsResult result;
  if (Status s = ctx.err(); !s.ok()) {
    result.status = std::move(s);
    return result;
  }
  // settings.listedCertificates and certificateBytes are not applied:
  // SChannel bounds a handshake message by the machine's own setting, not
  // per connection, and a longer list fails the handshake.
  auto conn = std::make_unique<SchannelConn>(std::move(transport));
  if (Status s = conn->acquireCredentials(); !s.ok()) {
    result.status = std::move(s);
    return result;
  }
  std::string ip;
  const bool isAddress = ipBytes(settings.serverName, ip);
  StatusOr<std::wstring> target = toWide(settings.serverName);
  if (!target.ok()) {
    result.status = target.status();
    return result;
  }
  // The transport may be any connection: bound its waits by the context's
  // deadline, and end them at once when the context is cancelled.
  Conn& raw = conn->transport();
  if (std::optional<Clock::time_point> deadline = ctx.deadline()) {
    raw.setDeadline(deadline).ignore();
  }
  ServerCertificateSniffer sniffer;
  Status handshake;
  {
    RequestContext::Registration onCancel =
        ctx.onCancel([&raw] { raw.setDeadline(Clock::time_point()).ignore(); });
    // No server name indication for an address.
    handshake = conn->runHandshake(isAddress ? nullptr : target->c_str(), alpnBuffer(settings.alpn),
                                   true, &sniffer);
  }
  if (!handshake.ok()) {
    result.status = ctx.done() ? ctx.err() : std::move(handshake);
    return result;
  }
  if (Status s = conn->querySizes(); !s.ok()) {
    result.status = std::move(s);
    return result;
  }
  SecPkgContext_ConnectionInfo info{};
  if (const SECURITY_STATUS s =
          ::QueryContextAttributesW(&conn->context(), SECPKG_ATTR_CONNECTION_INFO, &info);
      s != SEC_E_OK) {
    result.status = secError(s, "QueryContextAttributes");
    return result;
  }
  std::string protocol;
  if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) {
    protocol = "TLS 1.3";
  } else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) {
    protocol = "TLS 1.2";
  } else {
    result.status = Status::error(std::string(kOldProtocol));
    return result;
  }
  PCCERT_CONTEXT leaf = nullptr;
  if (const SECURITY_STATUS s =
          ::QueryContextAttributesW(&conn->context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
      s != SEC_E_OK || leaf == nullptr) {
    result.status = secError(s, "tls: no server certificate");
    return result;
  }
  // The order sent is the wire's when the Certificate message was in the
  // clear; SChannel's store keeps no documented order.
  std::vector<std::string> presented;
  if (const auto& sent = sniffer.certificates();
      sent && !sent->empty() && (*sent)[0] == der(leaf)) {
    presented = *sent;
  } else {
    presented = storeCertificates(leaf);
  }
  const auto verifyBegan = std::chrono::steady_clock::now();
  Verification verification = verify(leaf, settings.serverName);
  result.verifyTime = std::chrono::steady_clock::now() - verifyBegan;
  ::CertFreeCertificateContext(leaf);
  if (!verification.status.ok()) {
    result.verifyError = verification.status.message();
    if (result.verifyError.rfind(kVerifyFailed, 0) == 0) {
      result.verifyError.erase(0, kVerifyFailed.size());
    }
    result.status = std::move(verification.status);
    result.verificationFailed = true;
    result.peer.presented = std::move(presented);
    return result;
  }
  result.peer.presented = std::move(presented);
  result.peer.verifiedChains.push_back(std::move(verification.chain));
  result.peer.protocol = std::move(protocol);
  result.conn = std::move(conn);
  return result;
}

}  // namespace tarvix::platform
