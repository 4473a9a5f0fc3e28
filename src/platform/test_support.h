// What the platform contract tests need from the platform they run on: a
// machine registry of their own, and whether Wine stands in for Windows
// (Wine cannot show some Windows behaviours; tests that need them skip there
// with the reason printed).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/identity_store.h"
#include "platform/network.h"

namespace tarvix::testing {

// True when the test binary runs under Wine.
bool runningUnderWine();

// Whether symbolic links can be made and are seen as links by the file
// facility here; when not, `reason` says why.
bool linksAreVisible(std::string* reason);

// Whether files carry POSIX permission bits here (Windows has none: access
// comes from the inherited access-control list).
bool hasPermissionBits();

// Whether a handle opened read-only is refused the report lock (POSIX); on
// Windows LockFileEx accepts a handle with read access alone.
bool readOnlyHandleRefusesLock();

// Whether names that differ only in letter case name different files.
bool namesAreCaseSensitive();

// Sets the modification time of `path` itself (a link is not followed).
// Returns false on failure.
bool setModifiedTime(const std::filesystem::path& path, platform::FileTime when);

// The platform's network facility with name lookups that never leave the
// machine: "localhost" resolves to the loopback address, and a name outside
// the hosts file fails at once.
std::unique_ptr<platform::Network> makeLoopbackNetwork();

// A machine registry of the platform's own kind for one test, empty at
// first and removed with everything in it on destruction (on POSIX a
// directory tree, on Windows a key below HKLM\SOFTWARE\TarvixTests).
class ScratchRegistry {
 public:
  ScratchRegistry();
  ~ScratchRegistry();
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;

  std::unique_ptr<platform::IdentityStore> store() const;

 private:
  std::string root_;
};

}  // namespace tarvix::testing
