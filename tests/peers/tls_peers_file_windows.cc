/*
 * Parses the peers file once into a map from key to value and answers lookups from it. load()
 * fills the map first, because the authority's certificate is found through it, and then adds that
 * certificate to the ROOT store. Server addresses come straight from the map, while certificates
 * and logs are stored as paths and read again on each call.
 */
#include "peers/tls_peers_file.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarvix::peers {
namespace {

// A path of the Linux side as Wine sees it.
std::string winePath(const std::string& path) {
  // "/tmp/ca.der" becomes "Z:/tmp/ca.der"; an empty or relative path stays as it is.
  return !path.empty() && path[0] == '/' ? "Z:" + path : path;
}

std::string readFile(const std::string& path) {
  // Binary mode, since text mode on Windows would turn CR LF pairs inside DER bytes into LF.
  std::ifstream in(winePath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool trustInMachineRoot(const std::string& der) {
  HCERTSTORE root =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (root == nullptr) return false;
  // USE_EXISTING lets the call succeed when the store already holds this certificate.
  const bool ok = ::CertAddEncodedCertificateToStore(
      root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  ::CertCloseStore(root, 0);
  return ok;
}

const std::string& fact(const std::map<std::string, std::string>& facts, const std::string& key) {
  const auto it = facts.find(key);
  if (it == facts.end()) throw std::runtime_error("the peers file has no " + key);
  return it->second;
}

}  // namespace

TlsPeersFile TlsPeersFile::load() {
  TlsPeersFile out;
  const char* file = std::getenv("TARVIX_TLS_PEERS");
  if (file == nullptr || *file == '\0') {
    out.skipReason_ = "TARVIX_TLS_PEERS is not set: no TLS servers were started for this run";
    return out;
  }
  std::ifstream in(winePath(file));
  for (std::string line; std::getline(in, line);) {
    // Only the first space separates, so "ca.der /tmp/a b/ca.der" keeps the value "/tmp/a
    // b/ca.der".
    const size_t space = line.find(' ');
    if (space != std::string::npos) out.facts_[line.substr(0, space)] = line.substr(space + 1);
  }
  if (out.facts_.empty()) {
    out.skipReason_ = std::string("no peers in ") + file;
  } else if (!trustInMachineRoot(out.der("ca"))) {
    out.skipReason_ = "cannot add the test authority to the machine's ROOT store";
    // available() tests only for an empty map, so the parsed facts must go.
    out.facts_.clear();
  }
  return out;
}

std::string TlsPeersFile::der(const std::string& name) const {
  return readFile(fact(facts_, name + ".der"));
}

std::string TlsPeersFile::server(const std::string& name) const {
  return fact(facts_, "server." + name);
}

std::string TlsPeersFile::log(const std::string& name) const {
  return readFile(fact(facts_, "log." + name));
}

}  // namespace tarvix::peers
