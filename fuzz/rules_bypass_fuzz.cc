// bypasses. Input: the host on the first line, the bypass list after it.
#include <string>

#include "rules/proxy_list.h"
#include "rules_fuzz.h"
#include "unicode/unicode.h"

using namespace tarvix::rules;
using tarvix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvix::fuzz::kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string host(input.substr(0, nl));
  const std::string list(input.substr(nl + 1));

  tarvix::StatusOr<bool> result = bypasses(host, list);
  const bool plain = list.find_first_of("*/:<>") == std::string::npos;
  if (!result.ok()) {
    require(result.status().message() == "unsupported system bypass rule", "unknown bypasses error",
            input);
    require(!plain, "erred on a list without * / : < >", input);
  }
  // The list is lower-cased first, so lower-casing it beforehand changes nothing.
  tarvix::StatusOr<bool> lowered = bypasses(host, tarvix::unicode::toLowerUtf8(list));
  require(result.ok() == lowered.ok() && (!result.ok() || *result == *lowered),
          "lower-casing the list changed the answer", input);
  if (plain) {
    tarvix::StatusOr<bool> all = bypasses(host, list + ";*");
    require(all.ok() && *all, "a final \"*\" did not bypass", input);
  }
  // A host without separators or special characters is bypassed by itself.
  if (!host.empty() && host.find_first_of(";, */:<>") == std::string::npos &&
      tarvix::unicode::toLowerUtf8(host) == host) {
    tarvix::StatusOr<bool> self = bypasses(host, host);
    require(self.ok() && *self, "a host did not bypass itself", input);
  }
  return 0;
}
