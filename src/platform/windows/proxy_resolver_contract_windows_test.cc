// WinHTTP for the contract suite: the user's settings written to the
// registry value WinHTTP reads, and scripts served by the test command's
// server on the Linux loopback.
#include "e2e/harness/user_proxy_settings_windows.h"
#include "platform/proxy_resolver_contract_test.h"
#include "platform/test_support.h"

namespace tarvix::platform {
namespace {

constexpr const char* kNoServer =
    "no PAC script server: TARVIX_TEST_PAC_PORT and TARVIX_TEST_PAC_ROOT are not set "
    "(scripts/test.sh starts one for the Wine run)";

Arranged withSettings(const e2e::UserProxySettings::Settings& s) {
  auto settings = std::make_shared<e2e::UserProxySettings>(s);
  Arranged a{makeProxyResolver(), {}, settings, {}};
  if (!settings->ok()) a.skip = "cannot write the user's proxy settings: " + settings->error();
  return a;
}

Arranged withScript(const e2e::PacServer& server, const std::string& name,
                    const std::string& script) {
  Arranged a{makeProxyResolver(), {}, nullptr, {}};
  if (!server.started()) {
    a.skip = kNoServer;
    return a;
  }
  server.put(name, script);
  a.pacUrl = server.url(name);
  return a;
}

Arranged arrangeWindows(Arrangement setup, const e2e::PacServer& server) {
  switch (setup) {
    case Arrangement::kNothingConfigured:
      return withSettings({});
    case Arrangement::kStaticSettings:
      return withSettings({false, "", "p:1", "*.corp"});
    case Arrangement::kAnswersDirect:
      return withScript(server, "direct.pac",
                        "function FindProxyForURL(u, h) { return 'DIRECT'; }");
    case Arrangement::kAnswersNamed: {
      Arranged a = withScript(server, "named.pac",
                              "function FindProxyForURL(u, h) { return 'PROXY p:1; DIRECT'; }");
      // WinHTTP answers with its own rendering of the list.
      a.namedList = testing::runningUnderWine() ? u"p:1" : u"";
      return a;
    }
    case Arrangement::kBadScript: {
      Arranged a =
          withScript(server, "bad.pac", "function FindProxyForURL(u, h) { return 'DIRECT'");
      if (testing::runningUnderWine()) {
        a.skip = "Wine reports a script that does not compile as 14007, Windows as 12166";
      }
      return a;
    }
    case Arrangement::kUnfetchable:
      return {makeProxyResolver(), "http://127.0.0.1:1/p.pac", nullptr, {}};
    case Arrangement::kNoDetection:
      return {makeProxyResolver(), {}, nullptr, {}};
  }
  return {};
}

}  // namespace

Implementation platformImplementation() { return {"Windows", arrangeWindows}; }

}  // namespace tarvix::platform
