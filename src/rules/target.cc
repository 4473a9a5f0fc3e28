#include "rules/target.h"

namespace tarvix::rules {
namespace {

constexpr const char *kExpectedHttpsOrigin = "expected an HTTPS origin";
constexpr const char *kInvalidPort = "invalid port";
constexpr const char *kInvalidHost = "invalid host";
constexpr const char *kMisplacedWildcard = "misplaced wildcard";
constexpr const char *kWildcardRequiresDnsSuffix =
    "wildcard requires a DNS suffix";

constexpr std::string_view kAnyHost = "https://*";
constexpr std::string_view kAnyHostWithPort = "https://*:";
constexpr std::string_view kSuffixPrefix = "https://*.";
constexpr std::string_view kAnyPort = ":*";
constexpr std::string_view kHttps = "https://";
constexpr unsigned kMaxPort = 65535;

bool anyHostScope(std::string_view scope) {
  return scope == kAnyHost || scope.starts_with(kAnyHostWithPort);
}

bool ipLiteral(const Url &url, std::string_view host) {
  return url.ipv6 || validIPv4(host);
}

// The value of an all-digit port text when it is from 1 to 65535.
bool validPort(std::string_view port) {
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort)
      return false;
  }
  return value >= 1;
}

} // namespace

StatusOr<Url> parseTarget(std::string_view text) {
  if (text.size() > kMaxTargetLength)
    return Status::error(kExpectedHttpsOrigin);
  StatusOr<Url> parsed = parseUrl(text);
  if (!parsed.ok())
    return Status::error(kExpectedHttpsOrigin);
  Url &url = parsed.value();
  if (url.scheme != "https" || url.hasUserInfo || url.host.empty()) {
    return Status::error(kExpectedHttpsOrigin);
  }
  if ((!url.path.empty() && url.path != "/") || url.hasQuery ||
      !url.fragment.empty() || url.host.find('%') != std::string::npos) {
    return Status::error(kExpectedHttpsOrigin);
  }
  if (!url.port.empty() && !validPort(url.port))
    return Status::error(kInvalidPort);
  const std::string host = normalizedHost(url.host);
  if (!ipLiteral(url, host) && !validDNS(host))
    return Status::error(kInvalidHost);
  return parsed;
}

std::string normalizedHost(std::string_view host) {
  std::string out(host);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + ('a' - 'A'));
  }
  if (!out.empty() && out.back() == '.')
    out.pop_back();
  return out;
}

std::string targetPort(const Url &url) {
  if (url.port.empty())
    return "443";
  const size_t first = url.port.find_first_not_of('0');
  return first == std::string::npos ? "0" : url.port.substr(first);
}

std::string scopeExample(std::string_view scope) {
  if (scope.size() >= 2 && scope.ends_with(kAnyPort))
    scope.remove_suffix(2);
  std::string example(scope);
  if (anyHostScope(scope)) {
    example.replace(example.find('*'), 1, kPlaceholderHost);
    return example;
  }
  const size_t at = example.find(kSuffixPrefix);
  if (at != std::string::npos)
    example.replace(at, kSuffixPrefix.size(), kHttps);
  return example;
}

Status validScope(std::string_view scope) {
  if (scope == "*")
    return Status();
  const std::string example = scopeExample(scope);
  if (example.find('*') != std::string::npos)
    return Status::error(kMisplacedWildcard);
  StatusOr<Url> parsed = parseTarget(example);
  if (!parsed.ok())
    return parsed.status();
  if (scope.starts_with(kSuffixPrefix)) {
    const Url &url = parsed.value();
    if (ipLiteral(url, url.host) || url.host.find('.') == std::string::npos) {
      return Status::error(kWildcardRequiresDnsSuffix);
    }
  }
  return Status();
}

bool allowedTarget(const Url &target, std::span<const std::string> scopes) {
  const std::string host = normalizedHost(target.host);
  std::string port; // computed at the first scope that needs it
  for (const std::string &scope : scopes) {
    if (scope == "*")
      return true;
    const bool suffix = scope.starts_with(kSuffixPrefix);
    const bool anyPort = scope.size() >= 2 && scope.ends_with(kAnyPort);
    StatusOr<Url> example = parseTarget(scopeExample(scope));
    if (!example.ok())
      continue;
    const std::string exampleHost = normalizedHost(example->host);
    bool hostMatches;
    if (anyHostScope(scope)) {
      hostMatches = true;
    } else if (suffix) {
      hostMatches = host.size() > exampleHost.size() &&
                    host.ends_with(exampleHost) &&
                    host[host.size() - exampleHost.size() - 1] == '.';
    } else {
      hostMatches = host == exampleHost;
    }
    if (!hostMatches)
      continue;
    if (anyPort)
      return true;
    if (port.empty())
      port = targetPort(target);
    if (port == targetPort(*example))
      return true;
  }
  return false;
}

} // namespace tarvix::rules
