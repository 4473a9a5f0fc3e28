// The current user's proxy settings as WinHTTP reads them, set by a test for
// its lifetime: the binary DefaultConnectionSettings value under
// HKCU\...\Internet Settings\Connections. The previous value comes back on
// destruction. One test process at a time holds the settings (a named
// mutex), so tests running at once do not overwrite each other's.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarvix::e2e {

class UserProxySettings {
 public:
  struct Settings {
    bool autoDetect = false;
    std::string pac;     // the PAC URL; empty: none
    std::string proxy;   // the static proxy list; empty: none
    std::string bypass;  // the bypass list; empty: none
  };

  explicit UserProxySettings(const Settings& settings);
  ~UserProxySettings();
  UserProxySettings(const UserProxySettings&) = delete;
  UserProxySettings& operator=(const UserProxySettings&) = delete;

  // Whether the settings were written; the reason when not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  HANDLE lock_ = nullptr;
  bool hadValue_ = false;
  std::vector<BYTE> previous_;
  bool written_ = false;
  std::string error_;
};

}  // namespace tarvix::e2e
