// A strict splitter for absolute URLs in the syntax of RFC 3986:
//
//   scheme ":" [ "//" [ userinfo "@" ] host [ ":" port ] ] path
//       [ "?" query ] [ "#" fragment ]
//
// Every character is checked against the RFC's grammar; anything outside it
// (white space, control bytes, raw non-ASCII bytes, a bad percent-escape) makes
// the text unparsable. The parser never rewrites: only the scheme is
// lower-cased and the host percent-decoded, and the text itself is kept.
//
// Choices beyond the RFC's grammar:
// - An IP literal in brackets must be an IPv6 address; IPvFuture and zone
//   identifiers ("%25" and an interface name) are refused.
// - In a registered name a percent-escape may only stand for a byte of a
//   non-ASCII character (0x80 and above), as RFC 3986 section 3.2.2 asks of
//   producers; an escaped ASCII byte such as "%2E" or "%25" is refused, so the
//   decoded host never gains a ".", ":", "%" or any other ASCII character that
//   the text did not show.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvix::rules {

struct Url {
  std::string text;    // the text that was parsed, unchanged
  std::string scheme;  // lower-cased
  bool hasAuthority = false;
  bool hasUserInfo = false;  // an "@" in the authority, even with nothing before it
  std::string userInfo;      // as written
  std::string hostPort;      // the authority without user information, as written
  std::string host;          // percent-decoded, without the brackets of an IPv6 literal
  bool ipv6 = false;         // the host was written in brackets (and is an IPv6 address)
  std::string port;          // decimal digits after the last ":" of the authority; may be empty
  std::string path;          // as written
  bool hasQuery = false;     // a "?" is present, even with nothing after it
  std::string query;
  bool hasFragment = false;  // a "#" is present, even with nothing after it
  std::string fragment;
};

// The same components as views into the parsed text, with the scheme as
// written and the host not decoded. Only valid while that text lives.
struct UrlParts {
  std::string_view scheme;
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string_view userInfo;
  std::string_view hostPort;
  std::string_view host;
  bool ipv6 = false;
  std::string_view port;
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;
  bool hasFragment = false;
  std::string_view fragment;
};

// Splits an absolute URL without copying; false when `text` does not follow
// the grammar above. Accepts exactly the texts parseUrl accepts.
bool splitUrl(std::string_view text, UrlParts& parts);

// Splits an absolute URL. Fails with "unparsable URL" when `text` does not
// follow the grammar above.
StatusOr<Url> parseUrl(std::string_view text);

// Four dotted decimal parts from 0 to 255 without leading zeros.
bool validIPv4(std::string_view s);
// An IPv6 address in the text form of RFC 4291 (hexadecimal groups, at most
// one "::", optionally ending in dotted IPv4), without brackets or zone.
bool validIPv6(std::string_view s);

}  // namespace tarvix::rules
