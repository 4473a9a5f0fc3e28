// Route resolution in modes "pac" and "system" through WinHTTP: PAC scripts
// served by the test command's server on loopback, the user's settings
// written to the registry value WinHTTP reads (and put back afterwards).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "e2e/harness/pac_server.h"
#include "e2e/harness/user_proxy_settings_windows.h"
#include "platform/proxy_resolver.h"
#include "platform/test_support.h"
#include "route/resolve_route.h"
#include "rules/target.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;

std::string text(const rules::Route& route) {
  if (!route.ok()) return "error: " + route.error();
  return route.proxy() != nullptr ? route.proxy()->text : "direct";
}

// The body becomes the whole function, so it needs its own return and may use url and host.
std::string script(const std::string& body) {
  return "function FindProxyForURL(url, host) {\n" + body + "\n}\n";
}

class WinHttpRoute : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, and gtest then leaves the test body out: a run without the
  // script server reports skipped tests, not failed ones.
  void SetUp() override {
    if (!server_.started()) {
      GTEST_SKIP() << "no PAC script server: TARVIX_TEST_PAC_PORT and TARVIX_TEST_PAC_ROOT are "
                      "not set (scripts/test.sh starts one for the Wine run)";
    }
  }

  // Each call gets its own 15 s budget, so a slow case takes no time from the cases after it.
  rules::Route resolve(const rules::RoutePolicy& policy, const char* origin) const {
    const StatusOr<rules::Url> target = rules::parseTarget(origin);
    EXPECT_TRUE(target.ok()) << origin;
    const RequestContext ctx = RequestContext::background().withTimeout(15000ms);
    return route::resolveRoute(ctx, services_, policy, *target);
  }

  PacServer server_;
  // One resolver and one set of slots serve all cases of a test, as they would probe after probe
  // in a host.
  route::RouteResources services_{platform::makeProxyResolver(),
                                  std::make_shared<route::PacSlots>(route::kPacSlotCount)};
};

TEST_F(WinHttpRoute, PacModeAnswers) {
  static const struct {
    const char* body;
    bool allowDirect;
    const char* origin;
    const char* want;
  } kCases[] = {
      {R"(return "PROXY 127.0.0.1:3128";)", false, "https://a.example", "http://127.0.0.1:3128"},
      {R"(return "PROXY a:1; DIRECT";)", false, "https://a.example", "http://a:1"},
      {R"(return "PROXY a:1; PROXY b:2";)", false, "https://a.example", "http://a:1"},
      {R"(return "DIRECT";)", true, "https://a.example", "direct"},
      {R"(return "DIRECT";)", false, "https://a.example", "error: direct probing is disabled"},
      // The evaluation URL keeps the origin's host and port as written.
      {R"(return "PROXY " + (url === "https://Intranet:8443/" ? "yes" : "no") + ":1";)", true,
       "https://Intranet:8443", "http://yes:1"},
      {R"(return "PROXY " + (shExpMatch(host, "*.corp.example") ? "in" : "out") + ":1";)", true,
       "https://www.corp.example", "http://in:1"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    // A new name for each case (p0.pac, p1.pac, ...) means a new URL, so a script remembered from
    // an earlier case cannot answer for this one.
    const std::string name = "p" + std::to_string(n++) + ".pac";
    server_.put(name, script(c.body));
    const rules::Route route = resolve({"pac", "", server_.url(name), c.allowDirect}, c.origin);
    EXPECT_EQ(text(route), c.want) << c.body;
  }
}

TEST_F(WinHttpRoute, PacModeFailuresCarryPlatformCodes) {
  // Written out here because script() would add the closing brace, and the script has to stay
  // incomplete.
  server_.put("syntax.pac", "function FindProxyForURL(url, host) {");
  // A script that cannot be fetched gives 12167 whether the connection is refused or the file is
  // missing; one that is fetched but does not compile gives 12166.
  const struct {
    const char* name;
    std::string pacUrl;
    int code;
    const char* wineDiffers;  // not null: the reason the case is skipped under Wine
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:1/p.pac", 12167, nullptr},
      {"not found", server_.url("missing.pac"), 12167, nullptr},
      {"syntax error", server_.url("syntax.pac"), 12166,
       "Wine reports a script that does not compile as 14007, Windows as 12166"},
  };
  for (const auto& c : cases) {
    // Only this case is left out: GTEST_SKIP would return from the test and mark all of it
    // skipped. The printed line keeps the omission visible in the log.
    if (c.wineDiffers != nullptr && testing::runningUnderWine()) {
      std::cout << "[ SKIPPED  ] case \"" << c.name << "\": " << c.wineDiffers << "\n";
      continue;
    }
    // Direct is allowed, so a silent fallback to it would show up as a route that is ok.
    const rules::Route route = resolve({"pac", "", c.pacUrl, true}, "https://a.b");
    EXPECT_FALSE(route.ok()) << c.name;
    EXPECT_EQ(route.status().code(), c.code) << c.name << ": " << route.error();
  }
}

TEST_F(WinHttpRoute, SystemModeFollowsTheUsersSettings) {
  // The script names a proxy other than the static "p:1", so the result shows which of the two
  // settings was followed.
  server_.put("sys.pac", script(R"(return "PROXY from-pac:1";)"));
  server_.put("direct.pac", script(R"(return "DIRECT";)"));
  const std::string pac = server_.url("sys.pac");
  const std::string directPac = server_.url("direct.pac");
  const std::string missingPac = server_.url("missing.pac");
  const struct {
    const char* name;
    // In order: automatic detection, PAC URL, static proxy, bypass list.
    UserProxySettings::Settings settings;
    bool allowDirect;
    const char* origin;
    const char* want;  // "error" alone: any error
  } cases[] = {
      {"nothing, direct allowed", {}, true, "https://a.example", "direct"},
      {"nothing, direct refused",
       {},
       false,
       "https://a.example",
       "error: direct probing is disabled"},
      {"static proxy", {false, "", "p:1", ""}, false, "https://a.example", "http://p:1"},
      {"static proxy, host bypassed",
       {false, "", "p:1", "*.corp;<local>"},
       true,
       "https://www.corp",
       "direct"},
      {"static proxy, host not bypassed",
       {false, "", "p:1", "*.corp"},
       true,
       "https://Www.Other",
       "http://p:1"},
      // Wine reads the bypass list only together with a proxy list.
      {"bypass rule not supported",
       {false, "", "p:1", "10.*"},
       true,
       "https://a.example",
       "error: unsupported system bypass rule"},
      {"PAC URL", {false, pac, "p:1", ""}, false, "https://a.example", "http://from-pac:1"},
      {"PAC URL answers direct",
       {false, directPac, "p:1", ""},
       true,
       "https://a.example",
       "direct"},
      {"PAC URL wins over detection",
       {true, pac, "", ""},
       false,
       "https://a.example",
       "http://from-pac:1"},
      {"unfetchable PAC URL: no fallback",
       {false, missingPac, "p:1", ""},
       true,
       "https://a.example",
       "error"},
      {"detection finds nothing: static proxy",
       {true, "", "p:1", "*.corp"},
       false,
       "https://a.example",
       "http://p:1"},
      {"detection finds nothing: bypassed",
       {true, "", "p:1", "*.corp"},
       true,
       "https://x.corp",
       "direct"},
  };
  for (const auto& c : cases) {
    // Lives for one iteration and must outlast the resolve call, which reads these settings.
    UserProxySettings settings(c.settings);
    // Going on without the settings written would test whatever the user has configured.
    ASSERT_TRUE(settings.ok()) << c.name << ": " << settings.error();
    const rules::Route route = resolve({"system", "", "", c.allowDirect}, c.origin);
    // text() puts a message after "error: ", so the bare word never equals its result and only the
    // failure itself is checked.
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(route.ok()) << c.name << ": " << text(route);
    } else {
      EXPECT_EQ(text(route), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvix::e2e
