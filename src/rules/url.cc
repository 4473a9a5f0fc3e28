#include "rules/url.h"

#include <cstring>

namespace tarvix::rules {
namespace {

constexpr const char *kUnparsableUrl = "unparsable URL";

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (isDigit(c))
    return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || std::strchr("-._~", c) != nullptr;
}
bool isSubDelim(char c) {
  return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

// True when every character of s is a percent-escape or passes `allowed`.
template <typename Allowed>
bool validComponent(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size())
        return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2]))
        return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool isPchar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c))
      return false;
  }
  return true;
}

// Decodes a registered name; an escape must stand for a byte from 0x80 up.
bool decodeRegName(std::string_view s, std::string &out) {
  if (!validComponent(s,
                      [](char c) { return isUnreserved(c) || isSubDelim(c); }))
    return false;
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int byte = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
    if (byte < 0x80)
      return false;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return true;
}

bool parseAuthority(std::string_view authority, Url &url) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.hasUserInfo = true;
    url.userInfo = authority.substr(0, at);
    if (!validComponent(url.userInfo, [](char c) {
          return isUnreserved(c) || isSubDelim(c) || c == ':';
        })) {
      return false;
    }
    authority.remove_prefix(at + 1);
  }
  url.hostPort = authority;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return false;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!validIPv6(literal))
      return false;
    url.host = literal;
    url.ipv6 = true;
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      return false;
  } else {
    const size_t colon = authority.rfind(':');
    const std::string_view name = authority.substr(0, colon);
    if (!decodeRegName(name, url.host))
      return false;
    if (colon != std::string_view::npos)
      rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    url.port = rest.substr(1);
    if (!allDigits(url.port))
      return false;
  }
  return true;
}

} // namespace

bool validIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3)
      value = value * 10 + (s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0'))
      return false;
    ++parts;
    if (i == s.size())
      return parts == 4;
    if (s[i] != '.' || parts == 4)
      return false;
    ++i;
  }
}

bool validIPv6(std::string_view s) {
  int pieces = 0; // 16-bit pieces written out
  bool compressed = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == s.size())
      return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    const size_t start = i;
    while (i < s.size() && isHex(s[i]) && i - start < 5)
      ++i;
    if (i < s.size() && s[i] == '.') {
      // A dotted IPv4 ending takes the last two pieces.
      if (!validIPv4(s.substr(start)))
        return false;
      pieces += 2;
      i = s.size();
      break;
    }
    const size_t len = i - start;
    if (len == 0 || len > 4)
      return false;
    ++pieces;
    if (i == s.size())
      break;
    if (s[i] != ':')
      return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed)
        return false;
      compressed = true;
      ++i;
      if (i == s.size())
        break;
    } else if (i == s.size()) {
      return false; // a single trailing ":"
    }
  }
  return compressed ? pieces <= 7 : pieces == 8;
}

StatusOr<Url> parseUrl(std::string_view text) {
  Url url;
  url.text = text;

  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) {
    return Status::error(kUnparsableUrl);
  }
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return Status::error(kUnparsableUrl);
    }
    url.scheme.push_back(
        (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  std::string_view rest = text.substr(colon + 1);

  const auto queryOrFragmentChar = [](char c) {
    return isPchar(c) || c == '/' || c == '?';
  };
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = rest.substr(hash + 1);
    if (!validComponent(url.fragment, queryOrFragmentChar))
      return Status::error(kUnparsableUrl);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.hasQuery = true;
    url.query = rest.substr(question + 1);
    if (!validComponent(url.query, queryOrFragmentChar))
      return Status::error(kUnparsableUrl);
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    url.hasAuthority = true;
    if (!parseAuthority(rest.substr(0, slash), url))
      return Status::error(kUnparsableUrl);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash);
  }
  url.path = rest;
  if (!validComponent(url.path,
                      [](char c) { return isPchar(c) || c == '/'; })) {
    return Status::error(kUnparsableUrl);
  }
  return url;
}

} // namespace tarvix::rules
