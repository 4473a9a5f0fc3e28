// tarvix-client check on Windows: the browsers' registrations and policies
// are read from the registry, the trust store from the system's Root store.
// The checks themselves, their output and the command line are shared with
// the other platforms (check_report.h).
//
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <optional>
#include <string>
#include <vector>

#include "client/check_command.h"
#include "client/check_report.h"
#include "client/host_exchange.h"
#include "platform/windows/windows_error.h"

namespace tarvix::client {
namespace {

using platform::toUtf8;

// Where each browser looks for its registrations (the key
// Software\<key>\NativeMessagingHosts, in HKCU, and in both views of HKLM)
// and its policies (Software\Policies\<key>, HKLM before HKCU).
struct BrowserKeys {
  const char* id;
  const char* name;
  const char* key;
};

constexpr BrowserKeys kWindowsBrowsers[] = {
    {"chromium", "Chromium", "Chromium"},
    {"chrome", "Chrome", "Google\\Chrome"},
    {"edge", "Edge", "Microsoft\\Edge"},
};

std::wstring wide(const std::string& text) {
  StatusOr<std::wstring> w = platform::toWide(text);
  return w.ok() ? std::move(w).value() : std::wstring();
}

// An open registry key, closed when it goes.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  // ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when the key is not there, or
  // another code.
  LSTATUS open(HKEY root, const std::string& subkey, REGSAM view) {
    return ::RegOpenKeyExW(root, wide(subkey).c_str(), 0, KEY_READ | view, &key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A string value (REG_SZ or REG_EXPAND_SZ, expanded); nullopt when it is not
// there or of another type, with `error` saying which.
std::optional<std::string> stringValue(HKEY key, const wchar_t* name, std::string& error) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS code = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (code != ERROR_SUCCESS) {
    error = code == ERROR_FILE_NOT_FOUND ? "no value" : platform::windowsMessage(code);
    return std::nullopt;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    error = "not a string value";
    return std::nullopt;
  }
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  code = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  if (code != ERROR_SUCCESS) {
    error = platform::windowsMessage(code);
    return std::nullopt;
  }
  data.resize(wcsnlen(data.c_str(), data.size()));
  if (type == REG_EXPAND_SZ) {
    std::wstring expanded(32768, L'\0');
    const DWORD n = ::ExpandEnvironmentStringsW(data.c_str(), expanded.data(),
                                                static_cast<DWORD>(expanded.size()));
    if (n > 0 && n <= expanded.size()) {
      expanded.resize(n - 1);
      data = expanded;
    }
  }
  return toUtf8(data);
}

bool isAbsolute(const std::string& path) {
  return (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
         (path.size() > 1 && (path[0] == '\\' || path[0] == '/') &&
          (path[1] == '\\' || path[1] == '/'));
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string fullPath(const std::string& path) {
  const std::wstring w = wide(path);
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD m = ::GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (m == 0 || m >= n) return path;
  out.resize(m);
  return toUtf8(out);
}

// The identity of an existing file that is not a folder (volume and file
// index): the same file under any spelling of its path, whatever the case of
// its letters or the form of its names.
struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileId(const std::string& path) {
  const HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The values of a list policy: a subkey whose values ("1", "2", ...) are
// the entries.
std::vector<std::string> listValues(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLength = 256;
    const LSTATUS code =
        ::RegEnumValueW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (code == ERROR_NO_MORE_ITEMS) break;
    if (code != ERROR_SUCCESS) continue;
    std::string error;
    if (std::optional<std::string> v = stringValue(key, name, error)) out.push_back(*v);
  }
  return out;
}

// One hive's native-messaging policies of a browser laid over `p`, unless
// `p` already has a value from a hive that takes precedence.
void readPolicyHive(HKEY root, const char* hiveName, const std::string& subkey,
                    NativeMessagingPolicy& p) {
  Key key;
  if (key.open(root, subkey, KEY_WOW64_64KEY) != ERROR_SUCCESS) return;
  const std::string where = std::string(hiveName) + "\\" + subkey;
  auto list = [&](const char* newName, const char* oldName,
                  std::optional<std::vector<std::string>>& target, std::string& source) {
    if (target) return;
    for (const char* name : {newName, oldName}) {
      Key sub;
      if (sub.open(key.get(), name, 0) == ERROR_SUCCESS) {
        target = listValues(sub.get());
        source = where + "\\" + name;
        return;
      }
    }
  };
  list("NativeMessagingAllowlist", "NativeMessagingWhitelist", p.allowlist, p.allowlistSource);
  list("NativeMessagingBlocklist", "NativeMessagingBlacklist", p.blocklist, p.blocklistSource);
  if (!p.userLevelHosts) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS code = ::RegQueryValueExW(key.get(), L"NativeMessagingUserLevelHosts", nullptr,
                                            &type, reinterpret_cast<BYTE*>(&value), &size);
    if (code == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) {
      p.userLevelHosts = value != 0;
      p.userLevelHostsSource = where;
    } else if (code == ERROR_SUCCESS || code == ERROR_MORE_DATA) {
      p.unreadable.push_back(where + "\\NativeMessagingUserLevelHosts (not a DWORD)");
    }
  }
}

class Doctor {
 public:
  explicit Doctor(CheckOptions o) : o_(std::move(o)) {}

  bool run(std::string& toolError) {
    if (o_.hostPath.empty()) {
      StatusOr<std::string> beside = hostBesideClient();
      if (!beside.ok()) {
        toolError = beside.status().message();
        return false;
      }
      o_.hostPath = *beside;
    }
    checkInstall();
    checkHostAnswers(host_, origins_, checks_);
    std::vector<std::string> usableIn;
    for (const BrowserKeys& b : kWindowsBrowsers) {
      const bool userOk = checkUserRegistration(b);
      const bool systemOk = checkSystemRegistration(b);
      const std::string policyKey = std::string("Software\\Policies\\") + b.key;
      NativeMessagingPolicy p;
      readPolicyHive(HKEY_LOCAL_MACHINE, "HKLM", policyKey, p);
      readPolicyHive(HKEY_CURRENT_USER, "HKCU", policyKey, p);
      if (judgePolicy(b.id, b.name, p, userOk, systemOk, "HKLM or HKCU\\" + policyKey, checks_)) {
        usableIn.push_back(b.name);
      }
    }
    addRegistered(usableIn, "the installer registers it system-wide", checks_);
    checkInstallationIdentity(
        " (tarvix-host --initialize-device-id, run once as administrator, makes it)", checks_);
    checks_.push_back({"pac-helper", Verdict::kSkip,
                       "not used on Windows: tarvix-host evaluates PAC scripts through WinHTTP"});
    checkTrustStore();
    return true;
  }

  const std::vector<Check>& checks() const { return checks_; }

 private:
  void add(std::string id, Verdict v, std::string text) {
    checks_.push_back({std::move(id), v, std::move(text)});
  }

  void checkInstall() {
    const std::string host = fullPath(o_.hostPath);
    const std::optional<FileId> id = fileId(host);
    if (!id) {
      add("install", Verdict::kFail, o_.hostPath + " is missing or cannot be run");
      return;
    }
    const std::string manifest = dirOf(host) + "\\native-host.json";
    StatusOr<HostManifest> m = readManifest(manifest);
    if (!m.ok()) {
      add("install", Verdict::kFail, m.status().message());
      return;
    }
    if (m->allowedOrigins.empty()) {
      add("install", Verdict::kFail, manifest + " allows no caller (allowed_origins is empty)");
      return;
    }
    host_ = host;
    hostId_ = id;
    origins_ = m->allowedOrigins;
    add("install", Verdict::kPass, host + ", whose native-host.json allows " + joined(origins_));
  }

  // The registration in one place, if there is one: nullopt when the key is
  // not there; otherwise its faults (empty when sound) and its description.
  struct Found {
    std::vector<std::string> faults;
    std::string text;
  };

  std::optional<Found> readRegistration(HKEY root, const char* hiveName, const std::string& subkey,
                                        REGSAM view, const char* viewName) {
    Key key;
    const LSTATUS code = key.open(root, subkey, view);
    const std::string place = std::string(hiveName) + "\\" + subkey + viewName;
    if (code == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (code != ERROR_SUCCESS) {
      return Found{{place + " cannot be read: " + platform::windowsMessage(code)}, ""};
    }
    std::string error;
    const std::optional<std::string> file = stringValue(key.get(), L"", error);
    if (!file) return Found{{place + "'s default value: " + error}, ""};
    if (!isAbsolute(*file)) {
      return Found{{place + " names \"" + *file + "\", not an absolute path"}, ""};
    }
    StatusOr<HostManifest> m = readManifest(*file);
    if (!m.ok()) return Found{{place + ": " + m.status().message()}, ""};
    std::vector<std::string> pathFaults;
    // A relative path in the manifest is taken from the manifest's folder.
    const std::string target =
        m->path.empty() || isAbsolute(m->path) ? m->path : dirOf(*file) + "\\" + m->path;
    const std::optional<FileId> id = target.empty() ? std::nullopt : fileId(target);
    if (!id) {
      pathFaults.push_back("its path \"" + m->path + "\" is missing or cannot be run");
    } else if (hostId_ && !(*id == *hostId_)) {
      pathFaults.push_back("its path " + m->path + " is not this installation's " + host_);
    }
    std::vector<std::string> faults = registrationFaults(*m, origins_, std::move(pathFaults));
    if (!faults.empty()) return Found{{place + " -> " + *file + ": " + joined(faults, "; ")}, ""};
    return Found{{}, place + " -> " + *file + " names " + m->path};
  }

  // Adds the registration.<id>.<scope> check over the places found; returns
  // whether at least one was found and every one found is sound.
  bool judge(const std::string& id, const std::string& scope, const std::vector<Found>& found,
             const std::string& nowhere) {
    if (found.empty()) {
      add(id, Verdict::kSkip, scope + "not registered (no " + nowhere + ")");
      return false;
    }
    std::vector<std::string> faults, texts;
    for (const Found& f : found) {
      for (const std::string& fault : f.faults) faults.push_back(fault);
      if (!f.text.empty()) texts.push_back(f.text);
    }
    if (!faults.empty()) {
      add(id, Verdict::kFail, scope + joined(faults, "; "));
      return false;
    }
    add(id, Verdict::kPass, scope + joined(texts, "; "));
    return true;
  }

  static std::string registrationKey(const BrowserKeys& b) {
    return std::string("Software\\") + b.key + "\\NativeMessagingHosts\\" +
           std::string(kCheckHostName);
  }

  bool checkUserRegistration(const BrowserKeys& b) {
    const std::string subkey = registrationKey(b);
    std::vector<Found> found;
    if (std::optional<Found> f = readRegistration(HKEY_CURRENT_USER, "HKCU", subkey, 0, "")) {
      found.push_back(std::move(*f));
    }
    return judge(std::string("registration.") + b.id + ".user",
                 std::string(b.name) + ", per user: ", found, "HKCU\\" + subkey);
  }

  // The browsers search both views of the machine hive; a registration in
  // either is used, so each one found has to be sound.
  bool checkSystemRegistration(const BrowserKeys& b) {
    const std::string subkey = registrationKey(b);
    std::vector<Found> found;
    if (std::optional<Found> f = readRegistration(HKEY_LOCAL_MACHINE, "HKLM", subkey,
                                                  KEY_WOW64_64KEY, " (64-bit view)")) {
      found.push_back(std::move(*f));
    }
    if (std::optional<Found> f = readRegistration(HKEY_LOCAL_MACHINE, "HKLM", subkey,
                                                  KEY_WOW64_32KEY, " (32-bit view)")) {
      found.push_back(std::move(*f));
    }
    return judge(std::string("registration.") + b.id + ".system",
                 std::string(b.name) + ", system-wide: ", found,
                 "HKLM\\" + subkey + " in either registry view");
  }

  // The Root store as this user sees it (the machine's roots and the user's
  // own), which is what the host's chain checks use.
  void checkTrustStore() {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
      add("trust-store", Verdict::kFail,
          "the Root certificate store cannot be opened: " +
              platform::windowsMessage(::GetLastError()) + " (every probe would fail to verify)");
      return;
    }
    size_t count = 0;
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(store, c)) {
      ++count;
    }
    ::CertCloseStore(store, 0);
    if (count == 0) {
      add("trust-store", Verdict::kFail,
          "the Root certificate store holds no certificate (every probe would fail to verify)");
    } else {
      add("trust-store", Verdict::kPass,
          std::to_string(count) + " certificates in the Root certificate store");
    }
  }

  CheckOptions o_;
  std::string host_;  // the installation's tarvix-host.exe, full path
  std::optional<FileId> hostId_;
  std::vector<std::string> origins_;  // its native-host.json's allowed_origins
  std::vector<Check> checks_;
};

}  // namespace

int runCheckCommand(const std::vector<std::string>& args) {
  CheckOptions o;
  if (const int status = parseCheckArguments(args, o); status >= 0) return status;
  const bool json = o.json;
  Doctor doctor(std::move(o));
  std::string toolError;
  if (!doctor.run(toolError)) return reportToolError(json, toolError);
  return reportChecks(json, doctor.checks());
}

}  // namespace tarvix::client
