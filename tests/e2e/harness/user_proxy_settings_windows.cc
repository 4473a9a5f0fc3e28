/*
 * Replaces the current user's proxy settings for the life of one object. The constructor takes a
 * named mutex, saves the raw registry value and writes one made by encode(); the destructor puts
 * the old value back before giving up the mutex, so the next holder does not save test settings as
 * the user's own. A failed step leaves its reason in error_ and skips setting written_, without
 * which nothing is restored.
 */
#include "e2e/harness/user_proxy_settings_windows.h"

#include <cstdint>

namespace tarvix::e2e {

namespace {

constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

// The layout: version 0x46, a change counter, the flags, then the proxy
// list, the bypass list and the PAC URL, each a 32-bit length and its bytes.
constexpr uint32_t kVersion = 0x46;
constexpr uint32_t kDirect = 1, kProxy = 2, kPacUrl = 4, kAutoDetect = 8;

// Lowest byte first: 0x46 becomes 46 00 00 00.
void append32(std::vector<BYTE>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void appendText(std::vector<BYTE>& out, const std::string& s) {
  append32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<BYTE> encode(const UserProxySettings::Settings& s) {
  static uint32_t counter = 0x100;
  // The direct bit is always set; a proxy together with a PAC URL gives 1 + 2 + 4 = 7.
  uint32_t flags = kDirect;
  if (!s.proxy.empty()) flags |= kProxy;
  if (!s.pac.empty()) flags |= kPacUrl;
  if (s.autoDetect) flags |= kAutoDetect;
  std::vector<BYTE> out;
  append32(out, kVersion);
  // Incremented before use, so the first value written carries 0x101 and later ones differ even
  // for equal settings.
  append32(out, ++counter);
  append32(out, flags);
  appendText(out, s.proxy);
  appendText(out, s.bypass);
  appendText(out, s.pac);
  // With no texts the result is 56 bytes: three numbers, three zero lengths and these 32.
  out.resize(out.size() + 32, 0);
  return out;
}

}  // namespace

UserProxySettings::UserProxySettings(const Settings& settings) {
  // The mutex belongs to the thread that waits for it, so the object must be destroyed on that
  // same thread.
  lock_ = ::CreateMutexW(nullptr, FALSE, L"Local\\TarvixTestUserProxySettings");
  if (lock_ == nullptr) {
    error_ = "CreateMutexW failed: " + std::to_string(::GetLastError());
    return;
  }
  ::WaitForSingleObject(lock_, INFINITE);  // an abandoned lock is taken too
  HKEY key;
  LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    error_ = "RegCreateKeyExW failed: " + std::to_string(rc);
    return;
  }
  DWORD size = 0;
  // A missing value is no error: hadValue_ is not set, and the destructor deletes the test's value
  // instead of restoring one.
  rc = ::RegQueryValueExW(key, kValue, nullptr, nullptr, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    previous_.resize(size);
    rc = ::RegQueryValueExW(key, kValue, nullptr, nullptr, previous_.data(), &size);
    previous_.resize(size);
    hadValue_ = rc == ERROR_SUCCESS;
  }
  const std::vector<BYTE> value = encode(settings);
  rc = ::RegSetValueExW(key, kValue, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    error_ = "RegSetValueExW failed: " + std::to_string(rc);
    return;
  }
  written_ = true;
}

UserProxySettings::~UserProxySettings() {
  if (written_) {
    HKEY key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kConnections, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      if (hadValue_) {
        ::RegSetValueExW(key, kValue, 0, REG_BINARY, previous_.data(),
                         static_cast<DWORD>(previous_.size()));
      } else {
        ::RegDeleteValueW(key, kValue);
      }
      ::RegCloseKey(key);
    }
  }
  if (lock_ != nullptr) {
    ::ReleaseMutex(lock_);
    ::CloseHandle(lock_);
  }
}

}  // namespace tarvix::e2e
