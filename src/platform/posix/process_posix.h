// The POSIX process facts: argv, /proc/self/exe, file descriptors 0 to 2.
#pragma once

#include <memory>

#include "platform/identity_store.h"
#include "platform/process.h"

namespace tarvix::platform {

// Makes the process facts for main. Also makes writes to a closed pipe fail
// with EPIPE instead of ending the process.
std::unique_ptr<Process> makePosixProcess(int argc, char** argv);

// The registry emulation rooted at $TARVIX_MACHINE_REGISTRY, else
// /var/lib/tarvix/registry.
std::unique_ptr<IdentityStore> makePosixIdentityStore();
std::unique_ptr<IdentityStore> makePosixIdentityStore(std::string root);

// getrandom(2).
std::unique_ptr<RandomSource> makePosixRandomSource();

}  // namespace tarvix::platform
