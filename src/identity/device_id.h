// The installation identity: a random version-4 UUID stored once in the
// machine registry as InstallationId (REG_SZ, 74 bytes: 36 UTF-16LE
// characters and a NUL) under SOFTWARE\Tarvix.
#pragma once

#include <string>

#include "base/status.h"
#include "platform/identity_store.h"
#include "platform/random.h"

namespace tarvix {

inline constexpr std::string_view kDeviceKey = "SOFTWARE\\Tarvix";
inline constexpr std::string_view kDeviceValue = "InstallationId";
inline constexpr std::string_view kInvalidIdentity = "invalid Tarvix installation identity";

// Reads the identity from an open key. A missing value fails with
// platform::kNotFound; a value of another type or size, or whose text is not
// UUID text, fails with "invalid Tarvix installation identity".
StatusOr<std::string> registryDeviceID(platform::RegistryKey& key);

// The installed identity, or empty text when there is none or it cannot be
// read. Never fails; reads the store anew on every call. Safe for concurrent use.
std::string installedDeviceID(platform::IdentityStore& store);

// Makes sure a valid identity is stored: keeps a valid one, writes a new one
// when the value is missing, and leaves an invalid one untouched and fails.
Status initializeDeviceID(platform::IdentityStore& store, platform::RandomSource& random);

}  // namespace tarvix
