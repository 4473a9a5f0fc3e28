// parseProxy and validateRoute.
#include <string>

#include "rules/route_policy.h"
#include "rules_fuzz.h"

using namespace tarvix::rules;
using tarvix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvix::fuzz::kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarvix::StatusOr<Url> url = parseProxy(text);
  if (url.ok()) {
    require(url->text == text, "the proxy URL was rewritten", text);
    require(url->scheme == "http" || url->scheme == "https", "accepted another scheme", text);
    require(!url->host.empty() && !url->hasUserInfo, "accepted no host or user information", text);
    require((url->path.empty() || url->path == "/") && url->query.empty() && url->fragment.empty(),
            "accepted a path, query or fragment", text);
    for (char c : text) {
      require(c > 0x20 && c < 0x7F, "accepted a byte outside printable ASCII", text);
    }
  } else {
    require(url.status().message() == "unsupported proxy URL", "unknown parseProxy error", text);
  }
  const bool fixedOk = validateRoute({"fixed", text, "", false}).ok();
  require(fixedOk == (url.ok() && text.size() <= kMaxRouteUrlLength),
          "mode fixed disagrees with parseProxy", text);
  if (validateRoute({"pac", "", text, false}).ok()) {
    tarvix::StatusOr<Url> pac = parseUrl(text);
    require(pac.ok() && !pac->hasFragment && !pac->hasUserInfo && !pac->host.empty(),
            "accepted a PAC URL with a fragment, user information or no host", text);
  }
  require(validateRoute({"system", text, text, false}).ok(), "mode system refused", text);
  return 0;
}
