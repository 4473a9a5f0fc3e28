#include "rules/url.h"

#include <array>
#include <cstdint>

namespace tarvix::rules {
namespace {

constexpr const char* kUnparsableUrl = "unparsable URL";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Character classes of the grammar, one bit per component that allows the
// character as written ("%" escapes are handled apart).
enum : uint8_t {
  kRegNameChar = 1,   // unreserved / sub-delims
  kUserInfoChar = 2,  // reg-name / ":"
  kPathChar = 4,      // pchar / "/"
  kQueryChar = 8,     // pchar / "/" / "?" (also the fragment)
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  const auto add = [&t](std::string_view chars, uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  constexpr std::string_view kUnreservedAndSubDelims =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=";
  add(kUnreservedAndSubDelims, kRegNameChar | kUserInfoChar | kPathChar | kQueryChar);
  add(":", kUserInfoChar | kPathChar | kQueryChar);
  add("@/", kPathChar | kQueryChar);
  add("?", kQueryChar);
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

// True when every character of s is a percent-escape or belongs to `component`.
bool validComponent(std::string_view s, uint8_t component) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (kClasses[static_cast<unsigned char>(s[i])] & component) continue;
    if (s[i] != '%' || i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A registered name, where an escape may only stand for a byte from 0x80 up.
bool validRegName(std::string_view s) {
  if (!validComponent(s, kRegNameChar)) return false;
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (hexValue(s[i + 1]) < 8) return false;
  }
  return true;
}

std::string decodeHost(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool splitAuthority(std::string_view authority, UrlParts& parts) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.hasUserInfo = true;
    parts.userInfo = authority.substr(0, at);
    if (!validComponent(parts.userInfo, kUserInfoChar)) return false;
    authority.remove_prefix(at + 1);
  }
  parts.hostPort = authority;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    parts.host = authority.substr(1, close - 1);
    if (!validIPv6(parts.host)) return false;
    parts.ipv6 = true;
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const size_t colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (!validRegName(parts.host)) return false;
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    parts.port = rest.substr(1);
    if (!allDigits(parts.port)) return false;
  }
  return true;
}

}  // namespace

bool validIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool validIPv6(std::string_view s) {
  int pieces = 0;  // 16-bit pieces written out
  bool compressed = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    const size_t start = i;
    while (i < s.size() && isHex(s[i]) && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      // A dotted IPv4 ending takes the last two pieces.
      if (!validIPv4(s.substr(start))) return false;
      pieces += 2;
      i = s.size();
      break;
    }
    const size_t len = i - start;
    if (len == 0 || len > 4) return false;
    ++pieces;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  return compressed ? pieces <= 7 : pieces == 8;
}

bool splitUrl(std::string_view text, UrlParts& parts) {
  parts = UrlParts();
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return false;
  parts.scheme = text.substr(0, colon);
  for (char c : parts.scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);

  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.hasFragment = true;
    parts.fragment = rest.substr(hash + 1);
    if (!validComponent(parts.fragment, kQueryChar)) return false;
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.hasQuery = true;
    parts.query = rest.substr(question + 1);
    if (!validComponent(parts.query, kQueryChar)) return false;
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    parts.hasAuthority = true;
    if (!splitAuthority(rest.substr(0, slash), parts)) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  parts.path = rest;
  return validComponent(parts.path, kPathChar);
}

StatusOr<Url> parseUrl(std::string_view text) {
  UrlParts parts;
  if (!splitUrl(text, parts)) return Status::error(kUnparsableUrl);
  Url url;
  url.text = text;
  url.scheme = parts.scheme;
  for (char& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  url.hasAuthority = parts.hasAuthority;
  url.hasUserInfo = parts.hasUserInfo;
  url.userInfo = parts.userInfo;
  url.hostPort = parts.hostPort;
  url.host = parts.host.find('%') == std::string_view::npos ? std::string(parts.host)
                                                            : decodeHost(parts.host);
  url.ipv6 = parts.ipv6;
  url.port = parts.port;
  url.path = parts.path;
  url.hasQuery = parts.hasQuery;
  url.query = parts.query;
  url.hasFragment = parts.hasFragment;
  url.fragment = parts.fragment;
  return url;
}

}  // namespace tarvix::rules
