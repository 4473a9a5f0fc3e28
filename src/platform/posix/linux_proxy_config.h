// The current user's proxy configuration as the browser on Linux reads it:
// on a GNOME-family desktop the org.gnome.system.proxy settings, elsewhere
// the environment (auto_proxy, https_proxy, all_proxy, no_proxy and their
// upper-case forms). Bypass entries are translated into the bypass-rule forms
// of the route rules, so that they mean what the browser makes of them.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/pac_protocol.h"

namespace tarvix::platform {

// The record's texts; an empty text stands for a null string.
struct LinuxProxyConfig {
  bool autoDetect = false;
  std::string pac;
  std::string proxy;
  std::string bypass;
};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Whether XDG_CURRENT_DESKTOP (colon-separated names) names GNOME, Unity,
// Pantheon, Cinnamon, Budgie or Deepin.
bool isGnomeFamilyDesktop(std::string_view xdgCurrentDesktop);

// The configuration from the environment.
LinuxProxyConfig configFromEnvironment(const EnvironmentLookup& env);

// The configuration from the desktop's settings; every field empty unless
// the mode is "manual" or "auto".
LinuxProxyConfig configFromDesktop(const pac::DesktopReply& settings);

// Translates bypass entries into rules joined with ";". `fromNoProxy`: a
// plain host name also covers the names below it, as no_proxy means.
std::string translateBypassEntries(const std::vector<std::string>& entries, bool fromNoProxy);

}  // namespace tarvix::platform
