// parseTarget and allowedTarget. Input: the origin on the first line, scopes on the next.
#include <algorithm>
#include <string>
#include <vector>

#include "rules/target.h"
#include "rules_fuzz.h"

using namespace tarvix::rules;
using tarvix::fuzz::require;

namespace {

bool canonicalPort(const std::string& port) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvix::fuzz::kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = tarvix::fuzz::splitLines(input);
  const std::string origin = lines.front();
  std::vector<std::string> scopes(lines.begin() + 1, lines.end());
  if (scopes.size() > 16) scopes.resize(16);

  tarvix::StatusOr<Url> target = parseTarget(origin);
  if (!target.ok()) {
    const std::string& e = target.status().message();
    require(e == "expected an HTTPS origin" || e == "invalid port" || e == "invalid host",
            "unknown parseTarget error", input);
    return 0;
  }
  const Url& t = *target;
  require(origin.size() <= kMaxTargetLength, "accepted an origin over the length limit", input);
  require(t.text == origin && t.scheme == "https" && !t.hasUserInfo,
          "accepted a non-HTTPS origin or user information", input);
  require((t.path.empty() || t.path == "/") && !t.hasQuery && t.fragment.empty(),
          "accepted a path, query or fragment", input);
  const std::string port = targetPort(t);
  require(canonicalPort(port), "normalised port is not a number from 1 to 65535", input);
  const std::string host = normalizedHost(t.host);
  require(!host.empty() && host.size() <= 253, "normalised host empty or too long", input);
  require(validDNS(host) || validIPv4(host) || (t.ipv6 && validIPv6(host)),
          "normalised host neither a DNS name nor an IP literal", input);
  require(std::none_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
          "normalised host has upper-case letters", input);

  const std::vector<std::string> none;
  require(!allowedTarget(t, none), "an empty list allowed a target", input);
  require(allowedTarget(t, std::vector<std::string>{"*"}), "\"*\" refused a target", input);
  require(allowedTarget(t, std::vector<std::string>{"https://*:*"}),
          "\"https://*:*\" refused a target", input);
  require(allowedTarget(t, std::vector<std::string>{"https://*:" + port}),
          "any host on the target's port refused it", input);
  // The origin itself is a valid exact-host scope that covers it.
  require(validScope(origin).ok(), "an accepted origin is not a valid scope", input);
  require(allowedTarget(t, std::vector<std::string>{origin}), "an origin refused itself", input);

  // A list allows exactly when one of its scopes alone allows.
  bool any = false;
  for (const std::string& scope : scopes) {
    any = any || allowedTarget(t, std::vector<std::string>{scope});
  }
  require(allowedTarget(t, scopes) == any, "a list differs from its scopes taken one by one",
          input);
  return 0;
}
