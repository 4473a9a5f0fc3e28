/*
 * Runs resolveRoute against a fake proxy resolver and checks both the route that comes out and
 * what the resolver was asked on the way. Modes "fixed" and "direct" must leave the fake
 * untouched, "pac" must use the policy's script and ignore the user's configuration, and "system"
 * is covered by a table that pairs a user configuration with a scripted answer. The last test ends
 * the context before the call.
 */
#include "route/resolve_route.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_proxy_resolver.h"
#include "route/platform_strings.h"
#include "rules/target.h"

namespace tarvix::route {
namespace {

using platform::FakeProxyResolver;

// Flattens a route to one string, so that a row can state a proxy, a direct route or an error in a
// single member. ok() is tested first because an error route has a null proxy() too and would
// otherwise read as "direct".
std::string text(const rules::Route& route) {
  if (!route.ok()) return "error: " + route.error();
  return route.proxy() != nullptr ? route.proxy()->text : "direct";
}

// The caller keeps its own pointer to the fake and reads the recorded calls through it afterwards.
// Each call builds new PacSlots, so services made separately share none.
RouteResources fakeServices(std::shared_ptr<FakeProxyResolver> fake) {
  return RouteResources{std::move(fake), std::make_shared<PacSlots>(kPacSlotCount)};
}

TEST(ResolveRoute, FixedAndDirectFromTheRequestUnknownModesUnsupported) {
  const StatusOr<rules::Url> target = rules::parseTarget("https://Intranet:8443");
  ASSERT_TRUE(target.ok());
  auto fake = std::make_shared<FakeProxyResolver>();
  const RouteResources services = fakeServices(fake);
  // The last policy member is AllowDirect. The first row sets it to false and still gets its
  // proxy, because mode "fixed" does not consult it, and the URL text returns with its case and
  // trailing slash intact. "Fixed" and "PAC" end as unsupported because modes are compared byte
  // for byte.
  static const struct {
    rules::RoutePolicy policy;
    const char* want;
  } kCases[] = {
      {{"fixed", "HTTP://Proxy.example:3128/", "", false}, "HTTP://Proxy.example:3128/"},
      {{"fixed", "https://[::1]", "", true}, "https://[::1]"},
      {{"fixed", "socks5://proxy:1080", "", true}, "error: unsupported proxy URL"},
      {{"direct", "", "", true}, "direct"},
      {{"direct", "", "", false}, "error: direct probing is disabled"},
      {{"Fixed", "http://proxy:3128", "", true}, "error: unsupported managed route"},
      {{"PAC", "", "http://p/", true}, "error: unsupported managed route"},
  };
  for (const auto& c : kCases) {
    const rules::Route route =
        resolveRoute(RequestContext::background(), services, c.policy, *target);
    EXPECT_EQ(text(route), c.want) << c.policy.Mode << " " << c.policy.ProxyURL;
  }
  // One fake serves all the rows, so a resolver call made by any of them, even one that ends in an
  // error, would show here.
  EXPECT_TRUE(fake->calls().empty());
}

TEST(ResolveRoute, PacModeEvaluatesTheOriginWithItsPortAndTrailingSlash) {
  const StatusOr<rules::Url> target = rules::parseTarget("https://Intranet:8443");
  ASSERT_TRUE(target.ok());
  auto fake = std::make_shared<FakeProxyResolver>(
      FakeProxyResolver::Answer{Status(), Status(), 3, u"HTTPS p:443", std::nullopt, {}});
  // A user configuration that mode "pac" must not look at.
  fake->setConfig({Status::error("not to be read"), 1, u"http://other/", u"o:1", u"*"});
  const rules::Route route = resolveRoute(RequestContext::background(), fakeServices(fake),
                                          {"pac", "", "http://pac.example/p.pac", false}, *target);
  // The answer "HTTPS p:443" turns into an https proxy URL. Had the user's configuration been
  // read, its error status would have become the route instead.
  EXPECT_EQ(text(route), "https://p:443");
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_EQ(fake->calls()[0].url, u"https://Intranet:8443/");
  EXPECT_EQ(fake->calls()[0].pac, u"http://pac.example/p.pac");
  // The flags are 2 when a PAC URL is given and 1 when detection runs alone; the system test below
  // checks both.
  EXPECT_EQ(fake->calls()[0].flags, 2u);
}

TEST(ResolveRoute, SystemModeCombinesPacDetectionBypassAndStaticList) {
  static const Status kNone;
  // The code 12180 is what resolveSystem recognises as detection having found nothing. The 12167
  // of the next status is not, so it stays the route even when only detection was on.
  const Status detectionFailed = Status::error("no script found", 12180);
  const Status downloadFailed = Status::error("download failed", 12167);
  // The text is 4 + 40000 = 40004 units long, beyond the 32768 named in its row. The first entry,
  // "p:1", decides in assignedProxy, so the run of x never reaches parseProxy.
  const std::u16string tooLong = u"p:1;" + std::u16string(40000, u'x');
  const struct {
    const char* name;
    const char* origin;
    FakeProxyResolver::Config config;
    FakeProxyResolver::Answer answer;
    // Matters only where the outcome is direct: rows that end in a static proxy get it with false
    // as well.
    bool allowDirect;
    const char* want;
    // Expected number of resolver calls: 1 where the row has a non-empty PAC URL or turns
    // detection on, else 0. It tells a static result reached after a failed detection from one
    // reached without trying.
    size_t evaluations;
  } cases[] = {
      {"nothing set, direct allowed", "https://a.example", {}, {}, true, "direct", 0},
      {"nothing set, direct refused",
       "https://a.example",
       {},
       {},
       false,
       "error: direct probing is disabled",
       0},
      {"empty strings read as unset",
       "https://a.example",
       {kNone, 0, u"", u"", u""},
       {},
       true,
       "direct",
       0},
      {"config read fails",
       "https://a.example",
       {Status::error("read failed", 5), 0, {}, {}, {}},
       {},
       true,
       "error: read failed",
       0},
      {"PAC URL answers a proxy",
       "https://a.example",
       {kNone, 0, u"http://pac/p.pac", u"static:1", std::nullopt},
       {kNone, kNone, 3, u"PROXY pac:3128", std::nullopt, {}},
       true,
       "http://pac:3128",
       1},
      {"PAC URL fails: no fallback",
       "https://a.example",
       {kNone, 0, u"http://pac/p.pac", u"static:1", std::nullopt},
       {kNone, downloadFailed, 3, {}, {}, {}},
       true,
       "error: download failed",
       1},
      {"PAC URL and detection: 12180 is still the route",
       "https://a.example",
       {kNone, 1, u"http://pac/p.pac", u"static:1", std::nullopt},
       {kNone, detectionFailed, 3, {}, {}, {}},
       true,
       "error: no script found",
       1},
      {"detection finds nothing: static list",
       "https://a.example",
       {kNone, 1, std::nullopt, u"static:1", u"<local>"},
       {kNone, detectionFailed, 3, {}, {}, {}},
       true,
       "http://static:1",
       1},
      {"detection finds nothing: bypassed as intranet",
       "https://Intranet:8443",
       {kNone, 1, std::nullopt, u"static:1", u"<local>"},
       {kNone, detectionFailed, 3, {}, {}, {}},
       true,
       "direct",
       1},
      {"detection finds nothing: bypassed, direct refused",
       "https://Intranet:8443",
       {kNone, 1, std::nullopt, u"static:1", u"INTRANET"},
       {kNone, detectionFailed, 3, {}, {}, {}},
       false,
       "error: direct probing is disabled",
       1},
      {"detection fails otherwise: that is the route",
       "https://a.example",
       {kNone, 1, std::nullopt, u"static:1", std::nullopt},
       {kNone, downloadFailed, 3, {}, {}, {}},
       true,
       "error: download failed",
       1},
      {"detection answers",
       "https://a.example",
       {kNone, 1, std::nullopt, u"static:1", u"*"},
       {kNone, kNone, 1, {}, {}, {}},
       false,
       "error: direct probing is disabled",
       1},
      {"unsupported rule without a static proxy",
       "https://10.1.2.3",
       {kNone, 0, std::nullopt, std::nullopt, u"10.*"},
       {},
       true,
       "error: unsupported system bypass rule",
       0},
      {"earlier rule decides before the unsupported one",
       "https://portal.corp",
       {kNone, 0, std::nullopt, u"p:1", u"portal.corp;10.*"},
       {},
       true,
       "direct",
       0},
      {"static list with a scheme per entry",
       "https://a.example",
       {kNone, 0, std::nullopt, u"http=web:80;https=secure:443", u"*.corp"},
       {},
       false,
       "http://secure:443",
       0},
      {"over-long static list read as its first 32768 units",
       "https://a.example",
       {kNone, 0, std::nullopt, tooLong, std::nullopt},
       {},
       false,
       "http://p:1",
       0},
  };
  for (const auto& c : cases) {
    const StatusOr<rules::Url> target = rules::parseTarget(c.origin);
    ASSERT_TRUE(target.ok()) << c.origin;
    auto fake = std::make_shared<FakeProxyResolver>(c.answer);
    fake->setConfig(c.config);
    // The two "ignored" texts fill ProxyURL and PACURL, which mode "system" does not read.
    const rules::Route route =
        resolveRoute(RequestContext::background(), fakeServices(fake),
                     {"system", "ignored", "ignored", c.allowDirect}, *target);
    EXPECT_EQ(text(route), c.want) << c.name;
    EXPECT_EQ(fake->calls().size(), c.evaluations) << c.name;
    // Rows that expect no evaluation skip this loop. The origins carry no trailing slash, so
    // adding "/" gives the exact URL the script must see.
    for (const auto& call : fake->calls()) {
      EXPECT_EQ(call.url, *toUtf16(std::string(c.origin) + "/")) << c.name;
      // A PAC URL takes precedence over detection: the row that sets both expects 2. The row with
      // an empty PAC string makes no call, so its set but empty member is never compared here.
      EXPECT_EQ(call.flags, c.config.pac ? 2u : 1u) << c.name;
    }
    // Error rows are held to zero as well, so the Releaser in resolveSystem has to cover each
    // return that follows a successful read.
    EXPECT_EQ(fake->stringsOut(), 0u) << c.name;
    EXPECT_EQ(fake->sessionsOut(), 0u) << c.name;
    EXPECT_TRUE(fake->misuse().empty()) << c.name;
  }
}

TEST(ResolveRoute, EndedContextGivesItsError) {
  const StatusOr<rules::Url> target = rules::parseTarget("https://example.com");
  ASSERT_TRUE(target.ok());
  auto fake = std::make_shared<FakeProxyResolver>();
  const RequestContext ctx = RequestContext::background().withCancel();
  ctx.cancel();
  // The policy would give a direct route under a live context, so the error can only come from the
  // check made before the mode is looked at.
  const rules::Route route =
      resolveRoute(ctx, fakeServices(fake), {"direct", "", "", true}, *target);
  EXPECT_EQ(route.error(), "context canceled");
}

}  // namespace
}  // namespace tarvix::route
