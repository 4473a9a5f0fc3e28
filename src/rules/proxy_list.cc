/*
 * Reads the two semicolon-style texts of the system's proxy settings. assignedProxy walks the
 * entries until one applies to HTTPS and lets decide turn its value into a route through
 * parseProxy; bypasses walks the exemption rules until one settles the host. Both stop at the
 * first deciding item, so later ones are not examined.
 */
#include "rules/proxy_list.h"

#include <string>
#include <vector>

#include "unicode/unicode.h"

namespace tarvix::rules {
namespace {

constexpr const char* kUnsupportedProxyRoute = "unsupported proxy route";
constexpr const char* kHttpsProxyMissing = "HTTPS proxy is missing";
constexpr const char* kUnsupportedBypassRule = "unsupported system bypass rule";

// Splits at runs of White_Space; no empty words.
std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    // decodeUtf8 moves i past the character, so its start is kept for cutting words.
    const size_t at = i;
    const bool white = unicode::isWhiteSpace(unicode::decodeUtf8(s, i));
    if (white && start != std::string_view::npos) {
      words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

Route proxyRoute(const std::string& text) {
  StatusOr<Url> url = parseProxy(text);
  if (!url.ok()) return Route::failure(url.status());
  return Route::viaProxy(std::move(url).value());
}

// The route an entry decides.
Route decide(std::string_view value) {
  const std::vector<std::string_view> words = splitWords(value);
  if (words.size() == 2 && unicode::equalFold(words[0], "HTTPS")) {
    return proxyRoute("https://" + std::string(words[1]));
  }
  if (words.size() == 2 && unicode::equalFold(words[0], "PROXY")) {
    return proxyRoute("http://" + std::string(words[1]));
  }
  if (words.size() == 1 && !unicode::equalFold(value, "DIRECT")) {
    std::string text(value);
    if (text.find("://") == std::string::npos) text.insert(0, "http://");
    return proxyRoute(text);
  }
  return Route::failure(kUnsupportedProxyRoute);
}

bool hasUnsupportedCharacter(std::string_view rule) {
  return rule.find_first_of("*/:<>") != std::string_view::npos;
}

}  // namespace

Route assignedProxy(std::string_view list) {
  while (true) {
    const size_t semicolon = list.find(';');
    const std::string_view entry = unicode::trimWhiteSpace(list.substr(0, semicolon));
    // The text before "=" is not trimmed again, so "https = p:443" counts as a foreign scheme.
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return decide(entry);
    if (unicode::equalFold(entry.substr(0, equals), "https")) {
      return decide(entry.substr(equals + 1));
    }
    // "ftp=f:21" ends here, whereas "ftp=f:21;" leaves an empty entry that decide refuses with a
    // different error.
    if (semicolon == std::string_view::npos) return Route::failure(kHttpsProxyMissing);
    list.remove_prefix(semicolon + 1);
  }
}

StatusOr<bool> bypasses(std::string_view host, std::string_view list) {
  // rest and rule are views into this string, so it must outlive the loop.
  const std::string lower = unicode::toLowerUtf8(list);
  std::string_view rest = lower;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(";, ");
    const std::string_view rule = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (rule.empty()) continue;
    if (rule == "<local>") {
      if (host.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    // Equality comes before the character check, so that the host "::1" can match its own rule
    // despite the colons.
    if (rule == "*" || rule == host) return true;
    if (rule.starts_with("*.")) {
      // The dot stays in the suffix: "*.portal.corp" matches "web.portal.corp" but neither
      // "portal.corp" nor "xportal.corp".
      if (host.ends_with(rule.substr(1))) return true;
      continue;
    }
    if (hasUnsupportedCharacter(rule)) return Status::error(kUnsupportedBypassRule);
  }
  return false;
}

}  // namespace tarvix::rules
