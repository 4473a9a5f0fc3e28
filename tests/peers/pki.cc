#include "peers/pki.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "peers/process.h"

namespace tarvix::peers {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes"};

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64Decode(const std::string& text) {
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : text) {
    const int v = base64Value(c);
    if (v < 0) continue;  // line breaks and padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// One DER element: tag, content offset and length; false past the end or on
// a length form this reader does not take.
bool readElement(const std::string& der, size_t at, unsigned char* tag, size_t* content,
                 size_t* length) {
  if (at + 2 > der.size()) return false;
  *tag = static_cast<unsigned char>(der[at]);
  size_t n = static_cast<unsigned char>(der[at + 1]);
  size_t pos = at + 2;
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 3 || pos + bytes > der.size()) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | static_cast<unsigned char>(der[pos++]);
  }
  if (pos + n > der.size()) return false;
  *content = pos;
  *length = n;
  return true;
}

// Whether both integers of the certificate's P-256 ECDSA signature take all
// 32 bytes. Wine's crypt32 fails to verify a signature whose r or s is
// shorter (about one signature in 128), so the test authority issues such a
// certificate again: the chains served to the Windows tests must verify.
bool fullLengthSignature(const std::string& der) {
  unsigned char tag;
  size_t content, length;
  if (!readElement(der, 0, &tag, &content, &length) || tag != 0x30) return false;
  // The certificate's three parts: what is signed, the algorithm, the
  // signature as a bit string.
  size_t at = content;
  size_t sig = 0, sigLength = 0;
  for (int part = 0; part < 3; ++part) {
    if (!readElement(der, at, &tag, &sig, &sigLength)) return false;
    at = sig + sigLength;
  }
  if (tag != 0x03 || sigLength < 1) return false;
  // Unused-bits byte, then SEQUENCE { INTEGER r, INTEGER s }.
  if (!readElement(der, sig + 1, &tag, &content, &length) || tag != 0x30) return false;
  at = content;
  for (int i = 0; i < 2; ++i) {
    size_t value, n;
    if (!readElement(der, at, &tag, &value, &n) || tag != 0x02 || n == 0) return false;
    const size_t sign = der[value] == 0 ? 1 : 0;  // A leading zero keeps it positive.
    if (n - sign != 32) return false;
    at = value + n;
  }
  return true;
}

constexpr int kIssueAttempts = 64;

std::string subjectAltName(const CertOptions& o) {
  std::string san;
  auto add = [&](const std::string& entry) { san += (san.empty() ? "" : ",") + entry; };
  for (const std::string& d : o.dnsNames) add("DNS:" + d);
  for (const std::string& ip : o.ipAddresses) add("IP:" + ip);
  for (int i = 0; i < o.extraDnsNames; ++i) add("DNS:pad" + std::to_string(i) + ".example");
  return san;
}

class TempPki {
 public:
  TempPki() {
    char tmpl[] = "/tmp/tarvix-pki-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    pki_ = std::make_unique<TestPki>(dir_);
    for (const auto& [name, value] : pki_->trustEnv()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~TempPki() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  TestPki& pki() { return *pki_; }

 private:
  std::string dir_;
  std::unique_ptr<TestPki> pki_;
};

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> pemToDer(const std::string& pem) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    const size_t from = at + kBegin.size();
    const size_t to = pem.find(kEnd, from);
    if (to == std::string::npos) break;
    out.push_back(base64Decode(pem.substr(from, to - from)));
    at = to + kEnd.size();
  }
  return out;
}

TestPki::TestPki(std::string dir, const std::string& caName) : dir_(std::move(dir)) {
  fs::create_directories(dir_ + "/empty");
  ca_.cert = dir_ + "/ca.crt";
  ca_.key = dir_ + "/ca.key";
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  argv.insert(argv.end(), kEcKey.begin(), kEcKey.end());
  argv.insert(argv.end(), {"-keyout", ca_.key, "-out", ca_.cert, "-subj", "/CN=" + caName, "-days",
                           "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  for (int attempt = 0; attempt < kIssueAttempts; ++attempt) {
    run(argv);
    ca_.der = pemToDer(readFile(ca_.cert)).at(0);
    if (fullLengthSignature(ca_.der)) break;
  }
}

std::map<std::string, std::string> TestPki::trustEnv() const {
  return {{"SSL_CERT_FILE", ca_.cert}, {"SSL_CERT_DIR", dir_ + "/empty"}};
}

TestPki& TestPki::shared() {
  static TempPki instance;
  return instance.pki();
}

void TestPki::run(const std::vector<std::string>& argv) {
  const std::string log = dir_ + "/openssl.log";
  if (runCommand(argv, log) != 0) {
    throw std::runtime_error("openssl failed: " + argv.at(1) + "\n" + readFile(log));
  }
}

const CertFiles& TestPki::issue(const std::string& name, const CertOptions& o) {
  if (auto it = issued_.find(name); it != issued_.end()) return *it->second;
  auto files = std::make_unique<CertFiles>();
  files->cert = dir_ + "/" + name + ".crt";
  files->key = dir_ + "/" + name + ".key";
  const CertFiles& issuer = o.issuer != nullptr ? *o.issuer : ca_;
  std::vector<std::string> ext = {
      "-addext",
      o.isCa ? "basicConstraints=critical,CA:TRUE" : "basicConstraints=critical,CA:FALSE",
      "-addext",
      o.isCa ? "keyUsage=critical,keyCertSign,cRLSign" : "keyUsage=critical,digitalSignature"};
  if (!o.isCa) ext.insert(ext.end(), {"-addext", "extendedKeyUsage=serverAuth"});
  if (!o.caIssuersUrl.empty()) {
    ext.insert(ext.end(), {"-addext", "authorityInfoAccess=caIssuers;URI:" + o.caIssuersUrl});
  }
  if (const std::string san = subjectAltName(o); !san.empty()) {
    ext.insert(ext.end(), {"-addext", "subjectAltName=" + san});
  }
  const std::string subject = "/CN=" + o.commonName;
  // The padding's size is found by trying: first a guess, then corrected by
  // what the last certificate came to.
  size_t padding = o.derBytes > 1024 ? o.derBytes - 1024 : 0;
  const size_t padAt = ext.size();
  const std::vector<std::string> key =
      o.rsaBits != 0
          ? std::vector<std::string>{"-newkey", "rsa:" + std::to_string(o.rsaBits), "-nodes"}
          : kEcKey;

  for (int attempt = 0; attempt < kIssueAttempts; ++attempt) {
    ext.resize(padAt);
    if (o.derBytes != 0) {
      ext.insert(ext.end(),
                 {"-addext", "1.3.6.1.4.1.55555.1=ASN1:UTF8String:" + std::string(padding, 'x')});
    }
    if (o.expired || o.notYetValid) {
      // Only "openssl ca" sets validity dates in the past (or far ahead).
      const std::string csr = dir_ + "/" + name + ".csr";
      const std::string conf = dir_ + "/" + name + ".cnf";
      const std::string db = dir_ + "/" + name + ".index";
      std::ofstream(db).close();
      std::ofstream(conf) << "[ca]\ndefault_ca = tca\n[tca]\ndatabase = " << db
                          << "\nnew_certs_dir = " << dir_ << "\nserial = " << dir_ << "/" << name
                          << ".serial\ndefault_md = sha256\npolicy = pol\ncopy_extensions = copy\n"
                          << "unique_subject = no\n[pol]\ncommonName = supplied\n";
      std::ofstream(dir_ + "/" + name + ".serial") << "1" << serial_++ << "AB\n";
      std::vector<std::string> req = {"openssl", "req", "-new"};
      req.insert(req.end(), key.begin(), key.end());
      req.insert(req.end(), {"-keyout", files->key, "-out", csr, "-subj", subject});
      req.insert(req.end(), ext.begin(), ext.end());
      run(req);
      run({"openssl", "ca", "-batch", "-notext", "-config", conf, "-cert", issuer.cert, "-keyfile",
           issuer.key, "-in", csr, "-out", files->cert, "-startdate",
           o.expired ? "20200101000000Z" : "20990101000000Z", "-enddate",
           o.expired ? "20200201000000Z" : "20990201000000Z"});
    } else {
      std::vector<std::string> req = {"openssl", "req", "-x509"};
      req.insert(req.end(), key.begin(), key.end());
      req.insert(req.end(),
                 {"-keyout", files->key, "-out", files->cert, "-subj", subject, "-days", "30"});
      if (!o.selfSigned) req.insert(req.end(), {"-CA", issuer.cert, "-CAkey", issuer.key});
      req.insert(req.end(), ext.begin(), ext.end());
      run(req);
    }
    files->der = pemToDer(readFile(files->cert)).at(0);
    if (o.derBytes != 0 && files->der.size() != o.derBytes) {
      const long long next = static_cast<long long>(padding) + static_cast<long long>(o.derBytes) -
                             static_cast<long long>(files->der.size());
      padding = static_cast<size_t>(std::max(0LL, next));
      continue;
    }
    if (fullLengthSignature(files->der)) break;
  }
  if (o.derBytes != 0 && files->der.size() != o.derBytes) {
    throw std::runtime_error("no certificate of " + std::to_string(o.derBytes) + " bytes");
  }
  return *issued_.emplace(name, std::move(files)).first->second;
}

std::string TestPki::writeChain(const std::string& name,
                                const std::vector<const CertFiles*>& certs) {
  const std::string path = dir_ + "/" + name + ".pem";
  std::ofstream out(path, std::ios::binary);
  for (const CertFiles* c : certs) out << readFile(c->cert);
  return path;
}

}  // namespace tarvix::peers
