// validScope, scopeExample and the coverage of a valid scope.
#include <string>
#include <vector>

#include "rules/target.h"
#include "rules_fuzz.h"

using namespace tarvix::rules;
using tarvix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvix::fuzz::kMaxInput) return 0;
  const std::string scope(reinterpret_cast<const char*>(data), size);
  const tarvix::Status status = validScope(scope);
  if (!status.ok()) {
    const std::string& e = status.message();
    require(e == "expected an HTTPS origin" || e == "invalid port" || e == "invalid host" ||
                e == "misplaced wildcard" || e == "wildcard requires a DNS suffix",
            "unknown validScope error", scope);
    return 0;
  }
  if (scope == "*") return 0;
  const std::string example = scopeExample(scope);
  require(example.find('*') == std::string::npos, "a valid scope's example has a wildcard", scope);
  tarvix::StatusOr<Url> target = parseTarget(example);
  require(target.ok(), "a valid scope's example is not an origin", scope);
  const std::vector<std::string> scopes{scope};

  const bool suffix = scope.starts_with("https://*.");
  // A suffix scope covers strict subdomains only; every other scope covers its example.
  require(allowedTarget(*target, scopes) == !suffix, "a scope's example coverage is wrong", scope);
  if (suffix) {
    tarvix::StatusOr<Url> sub = parseTarget("https://a." + scope.substr(10));
    if (sub.ok()) require(allowedTarget(*sub, scopes), "a subdomain is not covered", scope);
  }
  return 0;
}
