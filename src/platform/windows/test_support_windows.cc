#include <windows.h>

#include <random>

#include "platform/test_support.h"
#include "platform/windows/identity_store_windows.h"
#include "platform/windows/network_windows.h"

namespace tarvix::testing {

bool runningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool linksAreVisible(std::string* reason) {
  if (!runningUnderWine()) return true;
  if (reason != nullptr) {
    *reason =
        "Wine follows symbolic links silently and cannot show reparse points, so links and "
        "their refusal cannot be tested here";
  }
  return false;
}

bool hasPermissionBits() { return false; }

bool readOnlyHandleRefusesLock() { return false; }

bool namesAreCaseSensitive() { return false; }

bool setModifiedTime(const std::filesystem::path& path, platform::FileTime when) {
  HANDLE h =
      ::CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // 100-nanosecond units since 1601-01-01.
  const int64_t ticks = when.time_since_epoch().count() / 100 + 116444736000000000LL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const bool ok = ::SetFileTime(h, nullptr, &ft, &ft) != 0;
  ::CloseHandle(h);
  return ok;
}

ScratchRegistry::ScratchRegistry() {
  root_ = "SOFTWARE\\TarvixTests\\" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(std::random_device{}());
}

ScratchRegistry::~ScratchRegistry() { platform::deleteWindowsRegistryTree(root_).ignore(); }

std::unique_ptr<platform::IdentityStore> ScratchRegistry::store() const {
  return platform::makeWindowsIdentityStore(root_);
}

std::unique_ptr<platform::Network> makeLoopbackNetwork() {
  platform::WindowsNetworkOptions options;
  options.lookup = [](const std::string& name) -> StatusOr<std::vector<std::string>> {
    if (name == "localhost") return std::vector<std::string>{"127.0.0.1"};
    return Status::error("no such host");
  };
  return platform::makeWindowsNetwork(std::move(options));
}

}  // namespace tarvix::testing
