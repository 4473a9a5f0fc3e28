#include "client/tls_recheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "client/certificate.h"
#include "rules/route_policy.h"
#include "rules/url.h"

namespace tarvix::client {
namespace {

using Clock = std::chrono::steady_clock;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string opensslReason() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    // "error:0A000086:SSL routines::certificate verify failed": the words
    // after the last ":".
    std::string t = text;
    const size_t colon = t.rfind(':');
    if (colon != std::string::npos) t = t.substr(colon + 1);
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// A TCP connection to host:port within the deadline; the socket is left
// blocking with read and write timeouts at the deadline.
StatusOr<int> connectTcp(const std::string& host, uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return Status::error("name lookup of " + host + " failed: " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
          ready = ::poll(&p, 1, msLeft(deadline));
        } while (ready < 0 && errno == EINTR);
        socklen_t len = sizeof err;
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      lastError = std::strerror(err);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int left = std::max(msLeft(deadline), 1);
    timeval tv{left / 1000, (left % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  return Status::error("cannot connect to " + host + " port " + service + ": " + lastError);
}

// A URL's port text (digits, possibly empty) as a number; 0 when it is not
// one from 1 to 65535.
uint16_t portNumber(const std::string& text, uint16_t empty) {
  if (text.empty()) return empty;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return 0;
  }
  return static_cast<uint16_t>(value);
}

std::string hostPort(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Reads an HTTP response head (up to the blank line) through `read`.
template <typename Read>
StatusOr<std::string> readHead(Read read) {
  std::string head;
  char c;
  while (head.size() < 16384) {
    const int n = read(&c, 1);
    if (n <= 0) break;
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return Status::error(head.empty() ? "no answer" : "an incomplete answer");
}

std::string statusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// A TLS client context that accepts any certificate, for looking only.
std::unique_ptr<SSL_CTX, SslCtxFree> lookingContext() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Lists as large as the host accepts (17 certificates of 64 KiB).
  SSL_CTX_set_max_cert_list(ctx.get(), 17L * (65536 + 5) + 4);
  // Weak keys are still to be seen, so that their weakness can be named.
  SSL_CTX_set_security_level(ctx.get(), 0);
  return ctx;
}

}  // namespace

int defaultSecurityLevel() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  return ctx ? SSL_CTX_get_security_level(ctx.get()) : 1;
}

StatusOr<std::vector<std::string>> fetchPresentedChain(const RecheckTarget& target) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(target.timeoutMs);
  ERR_clear_error();
  std::string connectHost = target.host;
  uint16_t connectPort = target.port;
  std::optional<rules::Url> proxy;
  if (!target.proxyUrl.empty()) {
    StatusOr<rules::Url> parsed = rules::parseProxy(target.proxyUrl);
    if (!parsed.ok()) return Status::error("unusable proxy URL " + target.proxyUrl);
    proxy = *parsed;
    connectHost = proxy->host;
    connectPort = portNumber(proxy->port, proxy->scheme == "https" ? 443 : 80);
    if (connectPort == 0) {
      return Status::error("the proxy URL's port " + proxy->port + " is not a port");
    }
  }
  StatusOr<int> fd = connectTcp(connectHost, connectPort, deadline);
  if (!fd.ok()) {
    return Status::error(std::string(proxy ? "the proxy: " : "") + fd.status().message());
  }
  Fd socket(*fd);

  std::unique_ptr<SSL_CTX, SslCtxFree> proxyCtx;
  std::unique_ptr<SSL, SslFree> proxySsl;
  BIO* inner = nullptr;  // the transport of the origin's handshake, owned by its SSL
  if (proxy) {
    if (proxy->scheme == "https") {
      proxyCtx.reset(SSL_CTX_new(TLS_client_method()));
      if (!proxyCtx || SSL_CTX_set_default_verify_paths(proxyCtx.get()) != 1) {
        return Status::error("no TLS context for the proxy");
      }
      SSL_CTX_set_min_proto_version(proxyCtx.get(), TLS1_2_VERSION);
      SSL_CTX_set_verify(proxyCtx.get(), SSL_VERIFY_PEER, nullptr);
      proxySsl.reset(SSL_new(proxyCtx.get()));
      if (!proxySsl) return Status::error("no TLS connection state for the proxy");
      X509_VERIFY_PARAM* param = SSL_get0_param(proxySsl.get());
      if (isIpLiteral(proxy->host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, proxy->host.c_str());
      } else {
        SSL_set_tlsext_host_name(proxySsl.get(), proxy->host.c_str());
        X509_VERIFY_PARAM_set1_host(param, proxy->host.c_str(), proxy->host.size());
      }
      SSL_set_fd(proxySsl.get(), socket.get());
      if (SSL_connect(proxySsl.get()) != 1) {
        return Status::error("the TLS handshake with the proxy failed: " + opensslReason());
      }
    }
    const std::string authority = hostPort(target.host, target.port);
    const std::string request =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    SSL* ps = proxySsl.get();
    const int s = socket.get();
    auto write = [&](const char* data, int n) {
      return ps != nullptr
                 ? SSL_write(ps, data, n)
                 : static_cast<int>(::send(s, data, static_cast<size_t>(n), MSG_NOSIGNAL));
    };
    auto read = [&](char* data, int n) {
      return ps != nullptr ? SSL_read(ps, data, n)
                           : static_cast<int>(::recv(s, data, static_cast<size_t>(n), 0));
    };
    if (write(request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
      return Status::error("the proxy took no CONNECT request");
    }
    StatusOr<std::string> head = readHead(read);
    if (!head.ok())
      return Status::error("the proxy gave " + head.status().message() + " to CONNECT");
    const std::string line = statusLine(*head);
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || line[9] != '2') {
      return Status::error("the proxy refused CONNECT " + authority + ": " + line);
    }
    if (ps != nullptr) {
      inner = BIO_new(BIO_f_ssl());
      if (inner == nullptr) return Status::error("no transport through the proxy");
      BIO_set_ssl(inner, ps, BIO_NOCLOSE);
    }
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx = lookingContext();
  if (!ctx) return Status::error("no TLS context: " + opensslReason());
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return Status::error("no TLS connection state: " + opensslReason());
  if (!isIpLiteral(target.host)) SSL_set_tlsext_host_name(ssl.get(), target.host.c_str());
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn - 1);
  if (inner != nullptr) {
    SSL_set_bio(ssl.get(), inner, inner);
  } else {
    SSL_set_fd(ssl.get(), socket.get());
  }
  if (SSL_connect(ssl.get()) != 1) {
    std::string why = opensslReason();
    if (why.empty()) {
      why = msLeft(deadline) == 0 ? "no answer within " + std::to_string(target.timeoutMs) + " ms"
                                  : "the server closed the connection";
    }
    return Status::error("the TLS handshake failed: " + why);
  }
  std::vector<std::string> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(sk_X509_value(chain, i), &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  SSL_shutdown(ssl.get());
  if (out.empty()) return Status::error("the server presented no certificate");
  return out;
}

namespace {

X509Ptr fromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string toDer(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

struct RawResult {
  int error = 0;
  int depth = 0;
  std::vector<std::string> chain;
  std::string current;  // DER of the certificate the error is about
};

RawResult verifyOnce(const std::vector<X509Ptr>& certs, const std::string& host,
                     int securityLevel) {
  RawResult r;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted || certs.empty() ||
      X509_STORE_set_default_paths(store.get()) != 1) {
    r.error = X509_V_ERR_UNSPECIFIED;
    return r;
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    X509_up_ref(certs[i].get());
    sk_X509_push(untrusted.get(), certs[i].get());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get()) != 1) {
    r.error = X509_V_ERR_UNSPECIFIED;
    return r;
  }
  // As a TLS client verifies a server: the purpose, the name, the level.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (isIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  X509_VERIFY_PARAM_set_auth_level(param, securityLevel);
  const int ok = X509_verify_cert(ctx.get());
  r.error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  r.depth = X509_STORE_CTX_get_error_depth(ctx.get());
  if (X509* current = X509_STORE_CTX_get_current_cert(ctx.get())) r.current = toDer(current);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) r.chain.push_back(toDer(sk_X509_value(chain, i)));
  }
  if (r.current.empty() && !r.chain.empty()) {
    r.current = r.chain[std::min(static_cast<size_t>(r.depth), r.chain.size() - 1)];
  }
  ERR_clear_error();
  return r;
}

// The certificate at a caIssuers address over plain HTTP (DER or PEM).
X509Ptr fetchIssuer(const std::string& url, int timeoutMs) {
  StatusOr<rules::Url> u = rules::parseUrl(url);
  if (!u.ok() || u->scheme != "http" || u->host.empty()) return nullptr;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const uint16_t port = portNumber(u->port, 80);
  if (port == 0) return nullptr;
  StatusOr<int> fd = connectTcp(u->host, port, deadline);
  if (!fd.ok()) return nullptr;
  Fd socket(*fd);
  const std::string path = (u->path.empty() ? "/" : u->path) + (u->hasQuery ? "?" + u->query : "");
  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: " + u->hostPort + "\r\nConnection: close\r\n\r\n";
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return nullptr;
  }
  std::string response;
  char buf[4096];
  while (response.size() < 256 * 1024) {
    const ssize_t n = ::recv(socket.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  const size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos || response.compare(0, 5, "HTTP/") != 0 || response.size() < 12 ||
      response[9] != '2') {
    return nullptr;
  }
  const std::string content = response.substr(body + 4);
  if (X509Ptr der = fromDer(content)) return der;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

Verification verifyPresented(const std::vector<std::string>& presented, const std::string& host,
                             int securityLevel, int timeoutMs) {
  Verification v;
  std::vector<X509Ptr> certs;
  for (const std::string& der : presented) {
    X509Ptr c = fromDer(der);
    if (!c) {
      v.reason = "the server sent something that is not a certificate";
      v.error = X509_V_ERR_UNSPECIFIED;
      v.errorText = X509_verify_cert_error_string(v.error);
      return v;
    }
    certs.push_back(std::move(c));
  }
  RawResult r = verifyOnce(certs, host, securityLevel);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto describe = [&](const std::string& der) {
    StatusOr<CertificateInfo> info = describeCertificate(der, now);
    return info.ok() ? *info : CertificateInfo{};
  };
  const CertificateInfo leaf = describe(presented[0]);
  const CertificateInfo current = r.current.empty() ? leaf : describe(r.current);
  const std::string at = r.depth == 0 ? "the server's certificate (" + current.subject + ")"
                                      : "the certificate " + current.subject + " at depth " +
                                            std::to_string(r.depth) + " of the chain";

  const bool missingIssuer = r.error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                             r.error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                             r.error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
  std::string fetchedFrom;
  if (missingIssuer && !current.caIssuerUrls.empty()) {
    // The certificate says where its issuer's certificate is: with it, does
    // the chain verify? Then the server leaves out an intermediate.
    for (const std::string& url : current.caIssuerUrls) {
      X509Ptr issuer = fetchIssuer(url, timeoutMs);
      if (!issuer) continue;
      std::vector<X509Ptr> more;
      for (const X509Ptr& c : certs) {
        X509_up_ref(c.get());
        more.emplace_back(c.get());
      }
      more.push_back(std::move(issuer));
      const RawResult completed = verifyOnce(more, host, securityLevel);
      if (completed.error == X509_V_OK) {
        fetchedFrom = url;
        break;
      }
    }
  }

  v.error = r.error;
  v.depth = r.depth;
  v.errorText = X509_verify_cert_error_string(r.error);
  v.verified = r.error == X509_V_OK;
  if (v.verified) {
    v.chain = r.chain;
    return v;
  }
  switch (r.error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      v.reason =
          "name mismatch: the server's certificate is not for " + host + "; " +
          (leaf.altNames.empty() ? "it has no subjectAltName (its subject is " + leaf.subject + ")"
                                 : "its subjectAltNames are " + joined(leaf.altNames));
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      v.reason = "expired: " + at + " expired on " + current.notAfter + " (valid from " +
                 current.notBefore + " to " + current.notAfter + ")";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      v.reason = "not yet valid: " + at + " is valid only from " + current.notBefore + " (to " +
                 current.notAfter + "); check this machine's clock too";
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      v.reason = "self-signed: the server's certificate (" + current.subject +
                 ") is signed by its own key, and this machine's trust store does not hold it";
      break;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      v.reason = "unknown root: the chain the server sent ends at the root " + current.subject +
                 ", which this machine's trust store does not hold";
      break;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      v.reason = "weak key: " + at + " has a " + std::to_string(current.keyBits) + "-bit " +
                 current.keyType + " key, below this machine's TLS security level " +
                 std::to_string(securityLevel);
      break;
    case X509_V_ERR_CA_MD_TOO_WEAK:
      v.reason = "weak signature: " + at + " is signed with " + current.signatureAlgorithm +
                 ", a digest below this machine's TLS security level " +
                 std::to_string(securityLevel);
      break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      v.reason = "bad or unsupported signature: the signature on " + at + " (" +
                 current.signatureAlgorithm + ") does not verify with its issuer's key";
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      v.reason = "wrong purpose: " + at +
                 " is not for TLS servers (its key usage or extended "
                 "key usage)";
      break;
    case X509_V_ERR_INVALID_CA:
      v.reason = "not an authority: " + at +
                 " issued a certificate but is not marked as a "
                 "certificate authority";
      break;
    default:
      if (missingIssuer && !fetchedFrom.empty()) {
        v.reason = "intermediate not sent: the server did not send the certificate of " +
                   current.issuer + ", which issued " + current.subject + "; fetched from " +
                   fetchedFrom +
                   " (the address the certificate names), it completes a chain to a trusted "
                   "root. The server must send it.";
      } else if (missingIssuer) {
        v.reason = "unknown issuer: no certificate in this machine's trust store issued " +
                   current.subject + " (issuer " + current.issuer + "), and the server sent " +
                   std::to_string(presented.size()) +
                   (presented.size() == 1 ? " certificate" : " certificates") +
                   " and none that did. Either that issuer is an authority this machine does "
                   "not trust, or the server leaves out an intermediate certificate" +
                   (current.caIssuerUrls.empty()
                        ? " (the certificate names no address to fetch its issuer from)"
                        : " (its issuer's address " + joined(current.caIssuerUrls) +
                              " gave nothing that completes the chain)");
      } else {
        v.reason = at + " did not verify: " + v.errorText;
      }
  }
  return v;
}

}  // namespace tarvix::client
