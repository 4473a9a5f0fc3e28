// The identity store: one key and value of the machine registry (on Windows
// the registry itself, 64-bit view; elsewhere an emulation).
//
// Result codes are the registry's numbers: kNotFound when the key or value
// does not exist, kAccessDenied, kMoreData when the data is larger than the
// buffer. Failure texts are the platform's own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/status.h"
#include "platform/result_codes.h"

namespace tarvix::platform {

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kKeyRead64 = 0x20119;       // KEY_READ | KEY_WOW64_64KEY
inline constexpr uint32_t kKeyReadWrite64 = 0x2011B;  // ... | KEY_SET_VALUE

// An open key. Destruction closes it.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Reads the value into `buffer`; on success sets its type and its size in
  // bytes. Fails with kNotFound when the value does not exist and with
  // kMoreData (size set to the stored size) when it does not fit.
  virtual Status queryValue(std::string_view name, uint32_t& type, std::span<uint8_t> buffer,
                            uint32_t& size) = 0;
  // Stores the value whole or not at all.
  virtual Status setValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) = 0;
};

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Opens an existing key of the machine hive. `subkey` uses "\" separators.
  virtual StatusOr<std::unique_ptr<RegistryKey>> openKey(std::string_view subkey,
                                                         uint32_t access) = 0;
  // Opens the key, creating it and any missing parents first.
  virtual StatusOr<std::unique_ptr<RegistryKey>> createKey(std::string_view subkey,
                                                           uint32_t access) = 0;
};

// The platform's machine registry (on Linux the emulation rooted at
// $TARVIX_MACHINE_REGISTRY, else /var/lib/tarvix/registry).
std::unique_ptr<IdentityStore> makeIdentityStore();

}  // namespace tarvix::platform
