#include "route/resolve_route.h"

#include <gtest/gtest.h>

#include "rules/target.h"

namespace tarvix::route {
namespace {

TEST(ResolveRoute, FixedAndDirectFromTheRequestOthersUnsupported) {
  const StatusOr<rules::Url> target = rules::parseTarget("https://Intranet:8443");
  ASSERT_TRUE(target.ok());
  static const struct {
    RouteSettings settings;
    const char* proxy;  // The proxy URL text of the route; "" for no proxy.
    const char* error;  // "" for success.
  } kCases[] = {
      {{"fixed", "HTTP://Proxy.example:3128/", "", false}, "HTTP://Proxy.example:3128/", ""},
      {{"fixed", "https://[::1]", "", true}, "https://[::1]", ""},
      {{"fixed", "socks5://proxy:1080", "", true}, "", "unsupported proxy URL"},
      {{"direct", "", "", true}, "", ""},
      {{"direct", "", "", false}, "", "direct probing is disabled"},
      {{"pac", "", "http://pac/p.pac", true}, "", "unsupported managed route"},
      {{"system", "", "", true}, "", "unsupported managed route"},
      {{"Fixed", "http://proxy:3128", "", true}, "", "unsupported managed route"},
  };
  for (const auto& c : kCases) {
    const rules::Route route = resolveRoute(RequestContext::background(), c.settings, *target);
    EXPECT_EQ(route.error(), c.error) << c.settings.Mode << " " << c.settings.ProxyURL;
    EXPECT_EQ(route.proxy() != nullptr ? route.proxy()->text : "", c.proxy) << c.settings.Mode;
  }
}

TEST(ResolveRoute, EndedContextGivesItsError) {
  const StatusOr<rules::Url> target = rules::parseTarget("https://example.com");
  ASSERT_TRUE(target.ok());
  const RequestContext ctx = RequestContext::background().withCancel();
  ctx.cancel();
  const rules::Route route = resolveRoute(ctx, {"direct", "", "", true}, *target);
  EXPECT_EQ(route.error(), "context canceled");
}

}  // namespace
}  // namespace tarvix::route
