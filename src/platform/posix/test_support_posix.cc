#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "peers/loopback.h"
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

}  // namespace tarvix::testing
