// Certificates made at test time with the openssl command from a test
// certificate authority (EC P-256 keys, quick to make).
//
// TestPki::shared() is the process's authority: the first call makes it in a
// fresh temporary directory and points OpenSSL's default verify locations at
// it alone (SSL_CERT_FILE = its certificate, SSL_CERT_DIR = an empty
// directory), so that every handshake of the process trusts exactly the test
// CA. Call it before any thread starts a handshake.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::peers {

struct CertFiles {
  std::string cert;  // PEM file: this certificate, then any chain written with it
  std::string key;   // PEM private key
  std::string der;   // DER bytes of this certificate
};

struct CertOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
  // Issued by this certificate instead of the CA (an intermediate).
  const CertFiles* issuer = nullptr;
  bool isCa = false;         // basicConstraints CA:TRUE, for intermediates
  bool selfSigned = false;   // not issued by anyone: untrusted
  bool expired = false;      // valid during January 2020 only
  bool notYetValid = false;  // valid from January 2099 only
  int rsaBits = 0;           // when not 0, an RSA key of this size instead of EC P-256
  int extraDnsNames = 0;     // padding entries "pad<n>.example" (a large certificate)
  // When not 0, the certificate's DER takes exactly this many bytes (at
  // least 2048), padded with a non-critical extension no verifier knows.
  size_t derBytes = 0;
  // When set, an Authority Information Access entry naming this URL as the
  // place to fetch the issuer's certificate from.
  std::string caIssuersUrl{};
};

class TestPki {
 public:
  // Makes a CA named "CN=" + `caName` in `dir` (which must exist).
  explicit TestPki(std::string dir, const std::string& caName = "Tarvix Test CA");
  // The process's authority (see above).
  static TestPki& shared();

  const std::string& dir() const { return dir_; }
  // The environment that makes OpenSSL's default verify locations trust this
  // CA alone (SSL_CERT_FILE and SSL_CERT_DIR), for child processes such as
  // the host.
  std::map<std::string, std::string> trustEnv() const;
  const CertFiles& ca() const { return ca_; }
  // A certificate named `name` (files "<name>.crt" and "<name>.key"); made on
  // the first call and the same files afterwards.
  const CertFiles& issue(const std::string& name, const CertOptions& options = {});
  // Writes the certificates' PEM in order into "<name>.pem"; returns its path.
  std::string writeChain(const std::string& name, const std::vector<const CertFiles*>& certs);

 private:
  void run(const std::vector<std::string>& argv);
  std::string dir_;
  CertFiles ca_;
  std::map<std::string, std::unique_ptr<CertFiles>> issued_;
  int serial_ = 1;
};

// Every certificate of a PEM text, as DER, in order.
std::vector<std::string> pemToDer(const std::string& pem);
// The content of a file ("" when missing).
std::string readFile(const std::string& path);

}  // namespace tarvix::peers
