#include <windows.h>

#include <random>
#include <thread>

#include "peers/tls_peers_file.h"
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

std::unique_ptr<platform::Network> makeHostsFileNetwork() {
  return platform::makeWindowsNetwork({});
}

LookupNetwork makeNetworkAnswering(const std::string& name, std::vector<std::string> addresses) {
  platform::WindowsNetworkOptions options;
  options.lookup = [name,
                    addresses](const std::string& asked) -> StatusOr<std::vector<std::string>> {
    if (asked == name) return addresses;
    return Status::error("no such host");
  };
  return {platform::makeWindowsNetwork(std::move(options)), nullptr};
}

LookupNetwork makeNetworkWithSilentLookups() {
  // Answers only after the test has given up on it.
  platform::WindowsNetworkOptions options;
  options.lookup = [](const std::string&) -> StatusOr<std::vector<std::string>> {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return Status::error("too late");
  };
  return {platform::makeWindowsNetwork(std::move(options)), nullptr};
}

namespace {

class WindowsTlsPeers : public TlsPeers {
 public:
  std::string unavailable() const override { return file_.skipReason(); }
  std::string server(const std::string& name) override { return file_.server(name); }
  std::string der(const std::string& name) override { return file_.der(name); }
  std::string log(const std::string& name) override { return file_.log(name); }

 private:
  peers::TlsPeersFile file_ = peers::TlsPeersFile::load();
};

}  // namespace

TlsPeers& tlsPeers() {
  static WindowsTlsPeers peers;
  return peers;
}

TlsFacts tlsFacts() {
  TlsFacts facts;
  if (runningUnderWine()) {
    facts.defaultProtocols = {"TLS 1.2"};
    facts.noTls13 = "Wine's SChannel has no TLS 1.3";
    facts.noLargestList = "Wine's SChannel (GnuTLS) refuses a handshake message over 128 KiB";
  } else {
    facts.defaultProtocols = {"TLS 1.2", "TLS 1.3"};
  }
  facts.tls13ListsInChainOrder = true;
  facts.addressNotInCertificate =
      "certificate verify failed: certificate is not valid for the address 127.0.0.1";
  facts.helloWithoutSessionId = true;
  return facts;
}

}  // namespace tarvix::testing
