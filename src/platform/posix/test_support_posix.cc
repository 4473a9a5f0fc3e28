#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "peers/loopback.h"
#include "peers/name_servers.h"
#include "peers/pki.h"
#include "peers/tls_peer_set.h"
#include "platform/posix/identity_store_posix.h"
#include "platform/posix/network_posix.h"
#include "platform/test_support.h"

namespace tarvix::testing {

bool runningUnderWine() { return false; }

bool linksAreVisible(std::string*) { return true; }

bool hasPermissionBits() { return true; }

bool readOnlyHandleRefusesLock() { return true; }

bool namesAreCaseSensitive() { return true; }

bool setModifiedTime(const std::filesystem::path& path, platform::FileTime when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const struct timespec times[2] = {
      {static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())},
      {static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

ScratchRegistry::ScratchRegistry() {
  char tmpl[] = "/tmp/tarvix-registry-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

ScratchRegistry::~ScratchRegistry() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::unique_ptr<platform::IdentityStore> ScratchRegistry::store() const {
  return platform::makePosixIdentityStore(root_ + "/registry");
}

std::unique_ptr<platform::Network> makeLoopbackNetwork() {
  // Name servers on a loopback port where nothing listens: a name that is
  // not in the hosts file fails at once, and no query leaves the machine.
  return platform::makePosixNetwork({"127.0.0.1:" + std::to_string(peers::freePort())});
}

std::unique_ptr<platform::Network> makeHostsFileNetwork() { return makeLoopbackNetwork(); }

LookupNetwork makeNetworkAnswering(const std::string& name, std::vector<std::string> addresses) {
  auto dns = std::make_shared<peers::LoopbackNameServer>(name, std::move(addresses));
  return {platform::makePosixNetwork({dns->address()}), dns};
}

LookupNetwork makeNetworkWithSilentLookups() {
  auto dns = std::make_shared<peers::SilentNameServer>();
  return {platform::makePosixNetwork({dns->address()}), dns};
}

namespace {

class PosixTlsPeers : public TlsPeers {
 public:
  std::string unavailable() const override { return {}; }
  std::string server(const std::string& name) override { return set_.server(name); }
  std::string der(const std::string& name) override { return set_.cert(name).der; }
  std::string log(const std::string& name) override { return peers::readFile(set_.logPath(name)); }

 private:
  // The process's authority, which the process trusts alone; the files'
  // names apart from the certificates other tests issue.
  peers::TlsPeerSet set_{peers::TestPki::shared(), "peers-"};
};

}  // namespace

TlsPeers& tlsPeers() {
  static PosixTlsPeers peers;
  return peers;
}

TlsFacts tlsFacts() {
  TlsFacts facts;
  facts.defaultProtocols = {"TLS 1.3"};
  facts.addressNotInCertificate = "certificate verify failed: IP address mismatch";
  facts.helloWithoutTicketExtension = true;
  facts.helloWithoutSessionId = false;
  facts.refused = "Connection refused";
  return facts;
}

}  // namespace tarvix::testing
