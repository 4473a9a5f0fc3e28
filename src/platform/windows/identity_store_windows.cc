// The identity store on Windows: the machine hive of the registry, 64-bit
// view, through advapi32. Result codes come straight from the API.
#include "platform/windows/identity_store_windows.h"

#include <windows.h>

#include "platform/windows/windows_error.h"

namespace tarvix::platform {

namespace {

// Keeps the numeric code beside the message text, so a missing key arrives as code 2
// (ERROR_FILE_NOT_FOUND) and callers can tell it from other failures.
Status registryStatus(LSTATUS code) {
  if (code == ERROR_SUCCESS) return Status();
  return Status::error(windowsMessage(static_cast<DWORD>(code)), static_cast<int>(code));
}

// Takes over an open key and closes it on destruction. The store builds one only after the API has
// succeeded, so the destructor has no null handle to consider.
class WindowsKey : public RegistryKey {
 public:
  explicit WindowsKey(HKEY key) : key_(key) {}
  ~WindowsKey() override { ::RegCloseKey(key_); }

  Status queryValue(std::string_view name, uint32_t& type, std::span<uint8_t> buffer,
                    uint32_t& size) override {
    StatusOr<std::wstring> wide = toWide(name);
    if (!wide.ok()) return wide.status();
    DWORD valueType = 0;
    // Goes in as the buffer's capacity in bytes and comes back as the size of the stored data.
    DWORD valueSize = static_cast<DWORD>(buffer.size());
    const LSTATUS code =
        ::RegQueryValueExW(key_, wide->c_str(), nullptr, &valueType, buffer.data(), &valueSize);
    // A short buffer is still an error, but type and size are filled in: a 40-byte value read into
    // 16 bytes gives ERROR_MORE_DATA with size 40, enough to retry with a larger buffer. After
    // other failures both outputs keep their old values.
    if (code == ERROR_SUCCESS || code == ERROR_MORE_DATA) {
      type = valueType;
      size = valueSize;
    }
    return registryStatus(code);
  }

  Status setValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    StatusOr<std::wstring> wide = toWide(name);
    if (!wide.ok()) return wide.status();
    // The bytes are stored exactly as given, so for string types the caller supplies UTF-16 text
    // including its terminating null.
    return registryStatus(::RegSetValueExW(key_, wide->c_str(), 0, type, data.data(),
                                           static_cast<DWORD>(data.size())));
  }

 private:
  HKEY key_;
};

class WindowsIdentityStore : public IdentityStore {
 public:
  explicit WindowsIdentityStore(std::string base) : base_(std::move(base)) {}

  StatusOr<std::unique_ptr<RegistryKey>> openKey(std::string_view subkey,
                                                 uint32_t access) override {
    StatusOr<std::wstring> path = fullPath(subkey);
    if (!path.ok()) return path.status();
    HKEY key = nullptr;
    const LSTATUS code = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, access, &key);
    if (code != ERROR_SUCCESS) return registryStatus(code);
    return std::unique_ptr<RegistryKey>(std::make_unique<WindowsKey>(key));
  }

  StatusOr<std::unique_ptr<RegistryKey>> createKey(std::string_view subkey,
                                                   uint32_t access) override {
    StatusOr<std::wstring> path = fullPath(subkey);
    if (!path.ok()) return path.status();
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it with any missing parents. The
    // disposition is not requested, so callers cannot tell the two cases apart.
    const LSTATUS code = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
    if (code != ERROR_SUCCESS) return registryStatus(code);
    return std::unique_ptr<RegistryKey>(std::make_unique<WindowsKey>(key));
  }

 private:
  StatusOr<std::wstring> fullPath(std::string_view subkey) const {
    // Joining with an empty base would put a backslash in front of the path, which the registry
    // functions do not accept.
    if (base_.empty()) return toWide(subkey);
    return toWide(base_ + "\\" + std::string(subkey));
  }

  std::string base_;
};

}  // namespace

std::unique_ptr<IdentityStore> makeWindowsIdentityStore(std::string base) {
  return std::make_unique<WindowsIdentityStore>(std::move(base));
}

std::unique_ptr<IdentityStore> makeIdentityStore() { return makeWindowsIdentityStore(""); }

// Works on the hive directly rather than through a store, so it needs the same base string the
// store was made with. A base that does not exist comes back as an error, not as success.
Status deleteWindowsRegistryTree(const std::string& base) {
  StatusOr<std::wstring> path = toWide(base);
  if (!path.ok()) return path.status();
  const LSTATUS code = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path->c_str());
  if (code == ERROR_SUCCESS) {
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), KEY_WOW64_64KEY, 0);
    return Status();
  }
  return registryStatus(code);
}

}  // namespace tarvix::platform
