// The registry identity store below an explicit base key, for tests.
#pragma once

#include <memory>
#include <string>

#include "platform/identity_store.h"

namespace tarvix::platform {

// The machine hive's 64-bit view with every subkey placed below `base`
// ("SOFTWARE\Tests\x" turns "SOFTWARE\Tarvix" into
// "SOFTWARE\Tests\x\SOFTWARE\Tarvix"); an empty base is the hive itself.
std::unique_ptr<IdentityStore> makeWindowsIdentityStore(std::string base);

// Deletes `base` and everything below it in the machine hive (tests only).
Status deleteWindowsRegistryTree(const std::string& base);

}  // namespace tarvix::platform
