#include "platform/posix/linux_proxy_config.h"

#include <arpa/inet.h>

#include <cstring>

namespace tarvix::platform {

namespace {

bool isIPv4(const std::string& s) {
  unsigned char b[4];
  return inet_pton(AF_INET, s.c_str(), b) == 1;
}

bool isIPv6(const std::string& s) {
  unsigned char b[16];
  return inet_pton(AF_INET6, s.c_str(), b) == 1;
}

bool isPlainName(const std::string& s) {
  if (s.empty() || isIPv4(s)) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

// A CIDR range: address "/" bits. Sets the family's bytes and the bits.
bool parseRange(const std::string& s, int& family, unsigned char (&bytes)[16], int& bits) {
  const size_t slash = s.find('/');
  if (slash == std::string::npos || slash + 1 == s.size() || s.size() - slash > 4) return false;
  bits = 0;
  for (size_t i = slash + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    bits = bits * 10 + (s[i] - '0');
  }
  const std::string address = s.substr(0, slash);
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    family = AF_INET;
    return bits <= 32;
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    family = AF_INET6;
    return bits <= 128;
  }
  return false;
}

enum class Translation { kLoopbackV4, kLoopbackV6, kOther };

Translation classifyRange(const std::string& s) {
  int family = 0;
  int bits = 0;
  unsigned char bytes[16] = {};
  if (!parseRange(s, family, bytes, bits)) return Translation::kOther;
  if (family == AF_INET && bits >= 8 && bytes[0] == 127) return Translation::kLoopbackV4;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (family == AF_INET6 && bits == 128 && std::memcmp(bytes, kLoopback6, 16) == 0) {
    return Translation::kLoopbackV6;
  }
  return Translation::kOther;
}

std::optional<std::string> firstSet(const EnvironmentLookup& env,
                                    std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (std::optional<std::string> v = env(n)) return v;
  }
  return std::nullopt;
}

}  // namespace

bool isGnomeFamilyDesktop(std::string_view desktops) {
  static constexpr std::string_view kFamily[] = {"GNOME",    "Unity",  "Pantheon",
                                                 "Cinnamon", "Budgie", "Deepin"};
  while (true) {
    const size_t colon = desktops.find(':');
    const std::string_view name = desktops.substr(0, colon);
    for (std::string_view f : kFamily) {
      if (name == f) return true;
    }
    if (colon == std::string_view::npos) return false;
    desktops.remove_prefix(colon + 1);
  }
}

std::string translateBypassEntries(const std::vector<std::string>& entries, bool fromNoProxy) {
  std::vector<std::string> rules;
  for (const std::string& e : entries) {
    if (e.empty()) continue;
    if (e == "::1" || e == "[::1]") continue;
    const Translation range = classifyRange(e);
    if (range == Translation::kLoopbackV6) continue;
    if (range == Translation::kLoopbackV4) {
      rules.push_back("localhost");
      rules.push_back("127.0.0.1");
    } else if (e.size() > 1 && e[0] == '.') {
      rules.push_back("*" + e);
    } else if (fromNoProxy && e != "*" && isPlainName(e) && !isIPv6(e)) {
      rules.push_back(e);
      rules.push_back("*." + e);
    } else {
      rules.push_back(e);
    }
  }
  std::string out;
  for (const std::string& r : rules) {
    if (!out.empty()) out.push_back(';');
    out += r;
  }
  return out;
}

LinuxProxyConfig configFromEnvironment(const EnvironmentLookup& env) {
  LinuxProxyConfig c;
  if (std::optional<std::string> autoProxy = env("auto_proxy")) {
    if (autoProxy->empty()) {
      c.autoDetect = true;
    } else {
      c.pac = *autoProxy;
    }
  }
  c.proxy = firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}).value_or("");
  const std::string noProxy = firstSet(env, {"no_proxy", "NO_PROXY"}).value_or("");
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t i = 0; i <= noProxy.size(); ++i) {
    if (i == noProxy.size() || noProxy[i] == ';' || noProxy[i] == ',' || noProxy[i] == ' ') {
      if (i > start) entries.push_back(noProxy.substr(start, i - start));
      start = i + 1;
    }
  }
  c.bypass = translateBypassEntries(entries, true);
  return c;
}

LinuxProxyConfig configFromDesktop(const pac::DesktopReply& s) {
  LinuxProxyConfig c;
  if (!s.available) return c;
  if (s.mode == "auto") {
    c.pac = s.autoconfigUrl;
    c.autoDetect = s.autoconfigUrl.empty();
  } else if (s.mode == "manual") {
    if (!s.httpsHost.empty()) c.proxy = s.httpsHost + ":" + std::to_string(s.httpsPort);
    c.bypass = translateBypassEntries(s.ignoreHosts, false);
  }
  return c;
}

}  // namespace tarvix::platform
