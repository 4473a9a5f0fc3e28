#include "platform/posix/tls_openssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/posix/trust_store_openssl.h"

namespace tarvix::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  if (len <= 0) return std::string();
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return bytes;
}

// OpenSSL's queued error texts, or `fallback` when the queue is empty.
std::string opensslErrors(std::string_view fallback) {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// A TLS connection over a Conn. Destruction frees the TLS state without a
// closure alert and then closes the transport.
class TlsConn final : public Conn {
 public:
  explicit TlsConn(std::unique_ptr<Conn> transport) : transport_(std::move(transport)) {}
  ~TlsConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (sslCtx_ != nullptr) SSL_CTX_free(sslCtx_);
  }

  StatusOr<size_t> read(char* buf, size_t n) override {
    ERR_clear_error();
    transportError_ = Status();
    const int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (got > 0) return static_cast<size_t>(got);
    const int kind = SSL_get_error(ssl_, got);
    if (kind == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return failure("tls read failed");
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      ERR_clear_error();
      transportError_ = Status();
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
      const int put = SSL_write(ssl_, data.data(), chunk);
      if (put <= 0) return failure("tls write failed");
      data.remove_prefix(static_cast<size_t>(put));
    }
    return Status();
  }

  Status setDeadline(std::optional<Clock::time_point> deadline) override {
    return transport_->setDeadline(deadline);
  }

  Conn& transport() { return *transport_; }
  Status failure(std::string_view fallback) {
    if (!transportError_.ok()) return transportError_;
    return Status::error(opensslErrors(fallback));
  }

  SSL_CTX* sslCtx_ = nullptr;
  SSL* ssl_ = nullptr;
  // The transport's failure during the last TLS call, if any.
  Status transportError_;
  // Filled by the verification callback: the certificates as the server sent
  // them, and whether their verification failed.
  std::vector<std::string> presented_;
  bool verificationFailed_ = false;
  // For diagnosis: the last alert sent or received, and the time spent
  // verifying the server's certificates.
  std::string alert_;
  Clock::duration verifyTime_{0};

 private:
  std::unique_ptr<Conn> transport_;
};

int bioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  auto* conn = static_cast<TlsConn*>(BIO_get_data(bio));
  StatusOr<size_t> got = conn->transport().read(out, static_cast<size_t>(len));
  if (!got.ok()) {
    conn->transportError_ = got.status();
    return -1;
  }
  return static_cast<int>(*got);
}

int bioWrite(BIO* bio, const char* in, int len) {
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  auto* conn = static_cast<TlsConn*>(BIO_get_data(bio));
  Status s = conn->transport().write(std::string_view(in, static_cast<size_t>(len)));
  if (!s.ok()) {
    conn->transportError_ = std::move(s);
    return -1;
  }
  return len;
}

long bioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO method that moves bytes through a TlsConn's transport. Made once and
// never changed.
const BIO_METHOD* connBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvix conn");
    if (m != nullptr) {
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

// Records the chain as sent, then verifies it as OpenSSL would.
int verifyAndRecord(X509_STORE_CTX* store, void* arg) {
  auto* conn = static_cast<TlsConn*>(arg);
  conn->presented_.clear();
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i)
      conn->presented_.push_back(der(sk_X509_value(sent, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    conn->presented_.push_back(der(leaf));
  }
  const Clock::time_point began = Clock::now();
  const int ok = X509_verify_cert(store);
  conn->verifyTime_ += Clock::now() - began;
  conn->verificationFailed_ = ok <= 0;
  return ok;
}

// Keeps the last alert sent or received, in OpenSSL's words.
void recordAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) == 0) return;
  auto* conn = static_cast<TlsConn*>(SSL_get_app_data(ssl));
  if (conn == nullptr) return;
  conn->alert_ = std::string((where & SSL_CB_READ) != 0 ? "received: " : "sent: ") +
                 SSL_alert_desc_string_long(value);
}

std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// The largest Certificate message that holds `count` certificates of
// `bytesEach` DER bytes: under TLS 1.3 a 1-byte request context, a 3-byte
// list length, and per entry a 3-byte length and a 2-byte extensions length
// (this client asks for no per-certificate extension, so a server may send
// none); TLS 1.2 needs less. For 17 certificates of 65536 bytes it is
// 1,114,201 bytes: the client then holds at most that message, the parsed
// certificates and their DER copies for one handshake, instead of the
// 16 MiB a message could claim. A longer list fails the handshake.
size_t certificateMessageLimit(size_t count, size_t bytesEach) {
  return 1 + 3 + count * (3 + bytesEach + 2);
}

Status configure(TlsConn& conn, const TlsSettings& settings, X509_STORE* trust) {
  conn.sslCtx_ = SSL_CTX_new(TLS_client_method());
  if (conn.sslCtx_ == nullptr) return Status::error(opensslErrors("tls: no context"));
  SSL_CTX* c = conn.sslCtx_;
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
    return Status::error(opensslErrors("tls: configuration failed"));
  }
  SSL_CTX_set1_cert_store(c, trust);
  if (settings.listedCertificates != 0 && settings.certificateBytes != 0) {
    // OpenSSL's default (100 KiB) would refuse lists the caller still
    // reports on: a leaf too large to be listed, or 17 certificates of the
    // largest listed size.
    SSL_CTX_set_max_cert_list(c, static_cast<long>(certificateMessageLimit(
                                     settings.listedCertificates, settings.certificateBytes)));
  }
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Read what the transport has at once instead of a record header and then
  // its body: a server's flight then costs one read of the transport, not two
  // per record. The bytes read ahead are TLS records of this connection only.
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verifyAndRecord, &conn);

  conn.ssl_ = SSL_new(c);
  if (conn.ssl_ == nullptr) return Status::error(opensslErrors("tls: no connection state"));
  SSL* ssl = conn.ssl_;
  SSL_set_quiet_shutdown(ssl, 1);
  SSL_set_app_data(ssl, &conn);
  SSL_set_info_callback(ssl, recordAlert);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const std::string& name = settings.serverName;
  if (isIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return Status::error(opensslErrors("tls: bad server address"));
    }
  } else if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
             X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return Status::error(opensslErrors("tls: bad server name"));
  }
  if (const std::string wire = alpnWire(settings.alpn); !wire.empty()) {
    // Returns 0 on success, unlike the rest of the API.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return Status::error(opensslErrors("tls: bad protocol list"));
    }
  }
  BIO* bio = BIO_new(connBioMethod());
  if (bio == nullptr) return Status::error(opensslErrors("tls: no transport"));
  BIO_set_data(bio, &conn);
  SSL_set_bio(ssl, bio, bio);
  return Status();
}

}  // namespace

TlsResult opensslHandshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                           const TlsSettings& settings) {
  TlsResult result;
  if (Status s = ctx.err(); !s.ok()) {
    result.status = std::move(s);
    return result;
  }
  StatusOr<TrustStoreRef> trust = trustStore(ctx);
  if (!trust.ok()) {
    result.status = trust.status();
    return result;
  }
  auto conn = std::make_unique<TlsConn>(std::move(transport));
  ERR_clear_error();
  if (Status s = configure(*conn, settings, trust->get()); !s.ok()) {
    result.status = std::move(s);
    return result;
  }
  // The transport may be any connection: bound its waits by the context's
  // deadline, and end them at once when the context is cancelled.
  Conn& raw = conn->transport();
  if (std::optional<Clock::time_point> deadline = ctx.deadline())
    raw.setDeadline(deadline).ignore();
  int rc = 0;
  {
    RequestContext::Registration onCancel =
        ctx.onCancel([&raw] { raw.setDeadline(Clock::time_point()).ignore(); });
    rc = SSL_connect(conn->ssl_);
  }
  if (rc != 1) {
    if (ctx.done()) {
      result.status = ctx.err();
    } else if (conn->verificationFailed_) {
      const long code = SSL_get_verify_result(conn->ssl_);
      result.status = Status::error(std::string("certificate verify failed: ") +
                                    X509_verify_cert_error_string(code));
    } else {
      result.status = conn->failure("tls handshake failed");
    }
    result.verificationFailed = conn->verificationFailed_ && !ctx.done();
    if (result.verificationFailed) {
      result.peer.presented = std::move(conn->presented_);
      result.verifyError = X509_verify_cert_error_string(SSL_get_verify_result(conn->ssl_));
    }
    result.alert = std::move(conn->alert_);
    result.verifyTime = conn->verifyTime_;
    ERR_clear_error();
    return result;
  }
  result.peer.presented = conn->presented_;
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(conn->ssl_)) {
    std::vector<std::string> verified;
    for (int i = 0; i < sk_X509_num(chain); ++i) verified.push_back(der(sk_X509_value(chain, i)));
    result.peer.verifiedChains.push_back(std::move(verified));
  }
  result.peer.protocol = SSL_version(conn->ssl_) == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2";
  result.conn = std::move(conn);
  return result;
}

}  // namespace tarvix::platform
