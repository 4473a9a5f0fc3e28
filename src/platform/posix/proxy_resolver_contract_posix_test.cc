// The Linux proxy services for the contract suite: the helper process, the
// user's settings from the environment, and scripts on loopback.
#include "platform/posix/proxy_resolver_posix.h"
#include "platform/proxy_resolver_contract_test.h"

namespace tarvix::platform {
namespace {

Arranged arrangePosix(Arrangement setup, const e2e::PacServer& server) {
  PosixProxyOptions o;
  o.helperPath = TARVIX_PAC_HELPER;
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.wpadAuthority = "wpad.tarvix-test.invalid";
  std::string pacUrl;
  switch (setup) {
    case Arrangement::kNothingConfigured:
    case Arrangement::kNoDetection:
      break;
    case Arrangement::kStaticSettings:
      o.environment->push_back("https_proxy=p:1");
      o.environment->push_back("no_proxy=*.corp");
      break;
    case Arrangement::kAnswersDirect:
      server.put("direct.pac", "function FindProxyForURL(u, h) { return 'DIRECT'; }");
      pacUrl = server.url("direct.pac");
      break;
    case Arrangement::kAnswersNamed:
      server.put("named.pac", "function FindProxyForURL(u, h) { return 'PROXY p:1; DIRECT'; }");
      pacUrl = server.url("named.pac");
      break;
    case Arrangement::kBadScript:
      server.put("bad.pac", "function FindProxyForURL(u, h) { return 'DIRECT'");
      pacUrl = server.url("bad.pac");
      break;
    case Arrangement::kUnfetchable:
      pacUrl = "http://127.0.0.1:1/p.pac";
      break;
  }
  return {makePosixProxyResolver(std::move(o)), pacUrl, nullptr, {}};
}

}  // namespace

Implementation platformImplementation() { return {"Posix", arrangePosix}; }

}  // namespace tarvix::platform
