#include "rules/target.h"

namespace tarvix::rules {
namespace {

constexpr const char* kExpectedHttpsOrigin = "expected an HTTPS origin";
constexpr const char* kInvalidPort = "invalid port";
constexpr const char* kInvalidHost = "invalid host";
constexpr const char* kMisplacedWildcard = "misplaced wildcard";
constexpr const char* kWildcardRequiresDnsSuffix = "wildcard requires a DNS suffix";

constexpr std::string_view kAnyHost = "https://*";
constexpr std::string_view kAnyHostWithPort = "https://*:";
constexpr std::string_view kSuffixPrefix = "https://*.";
constexpr std::string_view kAnyPort = ":*";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttpsScheme = "https";
constexpr unsigned kMaxPort = 65535;

bool anyHostScope(std::string_view scope) {
  return scope == kAnyHost || scope.starts_with(kAnyHostWithPort);
}

// The value of an all-digit port text when it is from 1 to 65535.
bool validPort(std::string_view port) {
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort) return false;
  }
  return value >= 1;
}

// The scheme as written, compared with "https" ignoring ASCII case.
bool httpsScheme(std::string_view scheme) {
  if (scheme.size() != kHttpsScheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c) != kHttpsScheme[i]) {
      return false;
    }
  }
  return true;
}

void normalizeHostInto(std::string_view host, std::string& out) {
  out.assign(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
}

// The port text without leading zeros, "443" when empty. Views into `port`.
std::string_view normalizedPort(std::string_view port) {
  if (port.empty()) return "443";
  const size_t first = port.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : port.substr(first);
}

// The rules of parseTarget on views, without copying the text. Returns the
// error text, or nullptr with `parts` split and `host` the normalised host.
const char* checkTarget(std::string_view text, UrlParts& parts, std::string& host) {
  if (text.size() > kMaxTargetLength || !splitUrl(text, parts)) return kExpectedHttpsOrigin;
  if (!httpsScheme(parts.scheme) || parts.hasUserInfo || parts.host.empty()) {
    return kExpectedHttpsOrigin;
  }
  // A percent-escape in the host stands for a non-ASCII byte (splitUrl refuses
  // the others), so the decoded host never holds a "%"; such a host is no DNS
  // name and no IP literal, and fails below.
  if ((!parts.path.empty() && parts.path != "/") || parts.hasQuery || !parts.fragment.empty()) {
    return kExpectedHttpsOrigin;
  }
  if (!parts.port.empty() && !validPort(parts.port)) return kInvalidPort;
  if (parts.host.find('%') != std::string_view::npos) return kInvalidHost;
  normalizeHostInto(parts.host, host);
  if (!parts.ipv6 && !validIPv4(host) && !validDNS(host)) return kInvalidHost;
  return nullptr;
}

void scopeExampleInto(std::string_view scope, std::string& example) {
  if (scope.size() >= 2 && scope.ends_with(kAnyPort)) scope.remove_suffix(2);
  example.assign(scope);
  if (anyHostScope(scope)) {
    example.replace(example.find('*'), 1, kPlaceholderHost);
    return;
  }
  const size_t at = example.find(kSuffixPrefix);
  if (at != std::string::npos) example.replace(at, kSuffixPrefix.size(), kHttps);
}

}  // namespace

StatusOr<Url> parseTarget(std::string_view text) {
  UrlParts parts;
  std::string host;
  if (const char* error = checkTarget(text, parts, host)) return Status::error(error);
  return parseUrl(text);
}

std::string normalizedHost(std::string_view host) {
  std::string out;
  normalizeHostInto(host, out);
  return out;
}

std::string targetPort(const Url& url) { return std::string(normalizedPort(url.port)); }

std::string scopeExample(std::string_view scope) {
  std::string example;
  scopeExampleInto(scope, example);
  return example;
}

Status validScope(std::string_view scope) {
  if (scope == "*") return Status();
  const std::string example = scopeExample(scope);
  if (example.find('*') != std::string::npos) return Status::error(kMisplacedWildcard);
  UrlParts parts;
  std::string host;
  if (const char* error = checkTarget(example, parts, host)) return Status::error(error);
  // The example's host as written: letter case and a trailing "." kept.
  if (scope.starts_with(kSuffixPrefix) &&
      (parts.ipv6 || validIPv4(parts.host) || parts.host.find('.') == std::string_view::npos)) {
    return Status::error(kWildcardRequiresDnsSuffix);
  }
  return Status();
}

bool allowedTarget(const Url& target, std::span<const std::string> scopes) {
  const std::string host = normalizedHost(target.host);
  const std::string_view port = normalizedPort(target.port);
  // Reused for every scope.
  std::string example;
  std::string exampleHost;
  UrlParts parts;
  for (const std::string& scope : scopes) {
    if (scope == "*") return true;
    const bool suffix = scope.starts_with(kSuffixPrefix);
    const bool anyPort = scope.size() >= 2 && scope.ends_with(kAnyPort);
    scopeExampleInto(scope, example);
    if (checkTarget(example, parts, exampleHost) != nullptr) continue;
    bool hostMatches;
    if (anyHostScope(scope)) {
      hostMatches = true;
    } else if (suffix) {
      hostMatches = host.size() > exampleHost.size() && host.ends_with(exampleHost) &&
                    host[host.size() - exampleHost.size() - 1] == '.';
    } else {
      hostMatches = host == exampleHost;
    }
    if (hostMatches && (anyPort || port == normalizedPort(parts.port))) return true;
  }
  return false;
}

}  // namespace tarvix::rules
