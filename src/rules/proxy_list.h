// Interpretation of the proxy texts the operating system hands back: the
// proxy list of the user's settings or of a PAC answer, and the bypass list.
//
// White space is Unicode's White_Space property; letter case is compared with
// Unicode simple case folding and lower-cased with the simple lower-case
// mapping. Pure functions with no shared state, safe for concurrent use.
#pragma once

#include <string_view>

#include "base/status.h"
#include "rules/route_policy.h"

namespace tarvix::rules {

// Picks the proxy for HTTPS traffic from a proxy list: entries separated by
// ";" (empty entries count), each trimmed and either "scheme=value" or a bare
// value. The first entry without a foreign scheme decides; its value is
// "PROXY host:port", "HTTPS host:port" (keywords in any case), a URL with
// "://", or host[:port] (reached with plain HTTP). Returns a proxy route, or
// an error route: "unsupported proxy route", "HTTPS proxy is missing", or
// "unsupported proxy URL" from parseProxy. Never returns a direct route.
Route assignedProxy(std::string_view list);

// Whether `host` (lower-cased, without port or IPv6 brackets) is exempt from
// the proxy under a bypass list: rules separated by ";", "," or U+0020, the
// list lower-cased first. Rules: "<local>" (no "." or ":" in the host), "*",
// the host itself, "*." suffix (strict subdomains). The first rule that
// decides ends the evaluation; reaching any other rule that holds one of
// * / : < > fails with "unsupported system bypass rule".
StatusOr<bool> bypasses(std::string_view host, std::string_view list);

}  // namespace tarvix::rules
