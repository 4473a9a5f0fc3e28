// assignedProxy.
#include <string>

#include "rules/proxy_list.h"
#include "rules_fuzz.h"

using namespace tarvix::rules;
using tarvix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvix::fuzz::kMaxInput) return 0;
  const std::string list(reinterpret_cast<const char*>(data), size);
  const Route route = assignedProxy(list);
  require(!route.isDirect(), "a proxy list gave a direct route", list);
  if (const Url* proxy = route.proxy()) {
    require(route.ok(), "a route with both a proxy and an error", list);
    tarvix::StatusOr<Url> again = parseProxy(proxy->text);
    require(again.ok() && again->host == proxy->host && again->port == proxy->port,
            "the chosen proxy does not pass parseProxy", list);
    return 0;
  }
  const std::string& e = route.error();
  require(e == "unsupported proxy route" || e == "HTTPS proxy is missing" ||
              e == "unsupported proxy URL",
          "unknown assignedProxy error", list);
  // Without "=" the first entry always decides.
  if (list.find('=') == std::string::npos) {
    require(e != "HTTPS proxy is missing", "no entry with a scheme, yet all were skipped", list);
  }
  return 0;
}
