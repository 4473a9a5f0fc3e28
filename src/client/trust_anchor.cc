#include "client/trust_anchor.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "base/base64.h"

namespace tarvix::client {
namespace {

namespace fs = std::filesystem;

// True when the file at `path` holds the certificate `der` (PEM, one or
// more certificates, or DER).
bool parsedFileHolds(const std::string& path, const std::string& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "rb"), BIO_free);
  if (!bio) return false;
  while (X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    const bool same = n > 0 && static_cast<size_t>(n) == der.size() &&
                      std::equal(der.begin(), der.end(), reinterpret_cast<char*>(out));
    OPENSSL_free(out);
    X509_free(cert);
    if (same) return true;
  }
  return false;
}

// The same answer, quicker: parsing every file of a trust store takes tens
// of milliseconds, so a PEM file is parsed only when its base64 text, line
// breaks removed, holds the certificate's (up to its last whole 3 bytes,
// where the encodings of the certificate alone and of a certificate with
// trust settings after it still agree).
bool fileHolds(const std::string& path, const std::string& der) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 16 * 1024 * 1024) return false;
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.find("-----BEGIN") == std::string::npos) return text == der;
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  }
  const std::string prefix = base64Encode(std::string_view(der).substr(0, der.size() / 3 * 3));
  return compact.find(prefix) != std::string::npos && parsedFileHolds(path, der);
}

bool under(const fs::path& path, const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const std::string p = path.string();
  const std::string b = base.string();
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/';
}

// The roots the system ships: the files named in the list, without the
// deselected ones ("!name") and comments.
std::vector<std::string> shippedFiles(const TrustPaths& paths) {
  std::vector<std::string> out;
  std::ifstream list(paths.shippedList);
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    out.push_back(paths.shippedDir + "/" + line);
  }
  return out;
}

std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path().string());
  }
  return out;
}

const char* kProxyMark =
    "an added root is the usual mark of a TLS-inspecting proxy (or of an organisation's own "
    "authority)";

}  // namespace

TrustPaths systemTrustPaths() {
  TrustPaths paths;
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  paths.certDir = dirEnv != nullptr ? dirEnv : X509_get_default_cert_dir();
  paths.certFile = fileEnv != nullptr ? fileEnv : X509_get_default_cert_file();
  paths.fromEnvironment = dirEnv != nullptr || fileEnv != nullptr;
  return paths;
}

AnchorOrigin classifyAnchor(const std::string& der, const TrustPaths& paths) {
  AnchorOrigin o;
  for (const std::string& file : shippedFiles(paths)) {
    if (fileHolds(file, der)) {
      o.source = AnchorSource::kShipped;
      o.file = file;
      o.detail = "a root the system ships (" + file + ", selected in " + paths.shippedList + ")";
      return o;
    }
  }
  for (const std::string& file : filesBelow(paths.localDir)) {
    if (fileHolds(file, der)) {
      o.source = AnchorSource::kLocal;
      o.file = file;
      o.detail =
          "a root added on this machine (" + file + "), not one the system ships: " + kProxyMark;
      return o;
    }
  }
  o.source = AnchorSource::kLocal;
  if (paths.fromEnvironment) {
    // The process's trust store is not the system's.
    const std::string from =
        "the trust store named by the environment (SSL_CERT_FILE=" + paths.certFile +
        ", SSL_CERT_DIR=" + paths.certDir + ")";
    if (fileHolds(paths.certFile, der)) {
      o.file = paths.certFile;
      o.detail =
          "a root added on this machine: in " + from + ", not one the system ships; " + kProxyMark;
      return o;
    }
  }
  // A file in the certificate directory that is none of the above: added by
  // hand, not by the ca-certificates tools.
  std::error_code ec;
  for (fs::directory_iterator it(paths.certDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (under(resolved, paths.shippedDir) || under(resolved, paths.localDir)) continue;
    if (resolved.string() == fs::weakly_canonical(paths.certFile, ec).string()) continue;
    if (fileHolds(resolved.string(), der)) {
      o.file = resolved.string();
      o.detail = "a root added on this machine: " + o.file + " was put into " + paths.certDir +
                 " by hand, it is not from the ca-certificates "
                 "bundle; " +
                 kProxyMark;
      return o;
    }
  }
  if (fileHolds(paths.certFile, der)) {
    o.file = paths.certFile;
    o.detail = "a root added on this machine: in " + paths.certFile +
               " but in none of the files it is built from; " + kProxyMark;
    return o;
  }
  o.source = AnchorSource::kUnknown;
  o.detail = "found in none of the trust store's files looked at (" + paths.certFile + ", " +
             paths.certDir + ")";
  return o;
}

}  // namespace tarvix::client
