// Which HTTPS origins a probe may contact: the origin form, the syntax of
// allowed-origin scopes, and the test of an origin against a list of scopes.
//
// Scope forms ("*" may stand only where shown; the prefixes are matched as
// written, in lower case):
//   "*"                                   any host, any port
//   "https://*"                           any host, port 443
//   "https://*:" port                     any host, that port
//   "https://*." suffix [":" port]        strict subdomains of suffix, port or 443
//   "https://" host [":" port]            exactly that host, port or 443
//   any "https://" form above + ":*"      as without ":*", any port
//
// Pure functions with no shared state, safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rules/dns_name.h"
#include "rules/url.h"

namespace tarvix::rules {

// The two-label name that stands for any host in the example of a wildcard
// scope.
inline constexpr std::string_view kPlaceholderHost = "example.com";
// Longest accepted origin text, in bytes.
inline constexpr size_t kMaxTargetLength = 300;

// Parses an origin: "https://", host, optional ":" and port, optional "/".
// Fails with "expected an HTTPS origin" (unparsable, too long, another scheme,
// user information, empty host, a path, query, bare "?", non-empty fragment,
// "%" in the host), "invalid port" (not from 1 to 65535) or "invalid host"
// (neither an IP literal nor a valid DNS name). The returned URL is unaltered.
StatusOr<Url> parseTarget(std::string_view text);

// The host lower-cased (ASCII letters only) without one trailing ".". Hosts are
// compared in this form. Non-ASCII bytes are kept as they are: no name that
// holds them passes validDNS, and mapping them to ASCII letters would let a
// look-alike host (the Kelvin sign, a dotted capital I) match an ASCII scope.
std::string normalizedHost(std::string_view host);

// The normalised port: the decimal value without leading zeros, "443" when
// the port text is empty. REQUIRES: url.port is all digits (parseUrl ensures
// it).
std::string targetPort(const Url& url);

// A concrete origin for a scope: the placeholder host where a bare host
// wildcard stands, the suffix for a "https://*." scope, and without a final
// ":*". Other texts are returned with at most those replacements.
std::string scopeExample(std::string_view scope);

// OK for a valid scope; else "misplaced wildcard", "wildcard requires a DNS
// suffix", or the error of parseTarget on the scope's example.
Status validScope(std::string_view scope);

// True when some scope covers the target's normalised host and port. Scopes
// whose example does not parse are skipped; an empty list covers nothing.
// Never fails. REQUIRES: target came from parseTarget.
bool allowedTarget(const Url& target, std::span<const std::string> scopes);

}  // namespace tarvix::rules
