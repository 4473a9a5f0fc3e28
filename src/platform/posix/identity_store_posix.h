// The registry emulation with an explicit root, for tests.
#pragma once

#include <memory>
#include <string>

#include "platform/identity_store.h"

namespace tarvix::platform {

// The registry emulation rooted at `root`.
std::unique_ptr<IdentityStore> makePosixIdentityStore(std::string root);

}  // namespace tarvix::platform
