#include "rules/route_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::rules {
namespace {

std::string errorOf(const Status& s) { return s.ok() ? "" : s.message(); }

TEST(RoutePolicy, Validate) {
  // Valid URLs of exactly n bytes.
  const auto proxyOfLength = [](size_t n) {
    const std::string head = "http://";
    const std::string tail = ".test:8080";
    return head + std::string(n - head.size() - tail.size(), 'p') + tail;
  };
  const auto pacOfLength = [](size_t n) {
    const std::string head = "http://wpad/";
    return head + std::string(n - head.size(), 'p');
  };
  struct Case {
    std::string mode;
    std::string proxyUrl;
    std::string pacUrl;
    bool allowDirect;
    std::string error;
  };
  const Case kCases[] = {
      {"system", "", "", false, ""},
      {"system", "not a url", "::", false, ""},  // URL members are not looked at
      {"System", "", "", true, "unsupported native route"},
      {"FIXED", "http://proxy:3128", "", true, "unsupported native route"},
      {"", "", "", true, "unsupported native route"},  // the caller replaces an empty mode
      {"socks", "", "", true, "unsupported native route"},
      {"fixed", "http://proxy:3128", "", false, ""},
      {"fixed", "https://proxy", "", false, ""},
      {"fixed", "https://proxy:443/", "", false, ""},
      {"fixed", "HTTP://proxy:8080", "", false, ""},
      {"fixed", "http://proxy:8080?", "", false, ""},
      {"fixed", "http://proxy:8080#", "", false, ""},
      {"fixed", "http://proxy:99999", "", false, ""},
      {"fixed", "http://proxy:3128", "::", false, ""},  // the PAC URL is not looked at
      {"fixed", "", "", true, "invalid proxy URL"},
      {"fixed", "socks5://proxy:1080", "", true, "invalid proxy URL"},
      {"fixed", "proxy:8080", "", true, "invalid proxy URL"},
      {"fixed", "http://:8080", "", true, "invalid proxy URL"},
      {"fixed", "http://user:pass@proxy:8080", "", true, "invalid proxy URL"},
      {"fixed", "http://@proxy:8080", "", true, "invalid proxy URL"},
      {"fixed", "http://proxy:8080/path", "", true, "invalid proxy URL"},
      {"fixed", "http://proxy:8080/?a=1", "", true, "invalid proxy URL"},
      {"fixed", proxyOfLength(2048), "", false, ""},
      {"fixed", proxyOfLength(2049), "", false, "invalid proxy URL"},
      {"direct", "", "", false, "direct route requires allowDirect"},
      {"direct", "::", "::", true, ""},
      {"pac", "", "http://wpad/wpad.dat?v=2", false, ""},
      {"pac", "", "https://wpad/wpad.dat", false, ""},
      {"pac", "::", "HTTP://wpad", false, ""},  // the proxy URL is not looked at
      {"pac", "", "http://wpad/wpad.dat#top", false, "invalid PAC URL"},
      {"pac", "", "http://wpad/wpad.dat#", false, "invalid PAC URL"},
      {"pac", "", "ftp://wpad/p.pac", false, "invalid PAC URL"},
      {"pac", "", "file:///C:/p.pac", false, "invalid PAC URL"},
      {"pac", "", "http://user@wpad/p.pac", false, "invalid PAC URL"},
      {"pac", "", "http://@wpad/p.pac", false, "invalid PAC URL"},
      {"pac", "", "http:///p.pac", false, "invalid PAC URL"},
      {"pac", "", "", false, "invalid PAC URL"},
      {"pac", "", "http://wpad/a b", false, "invalid PAC URL"},
      {"pac", "", pacOfLength(2048), false, ""},
      {"pac", "", pacOfLength(2049), false, "invalid PAC URL"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(errorOf(validateRoute({c.mode, c.proxyUrl, c.pacUrl, c.allowDirect})), c.error)
        << "mode " << c.mode << " proxy " << c.proxyUrl << " pac " << c.pacUrl << " allowDirect "
        << c.allowDirect;
  }
}

TEST(RoutePolicy, ParseProxy) {
  struct Case {
    std::string_view text;
    bool accepted;
    std::string_view scheme;
    std::string_view host;
    std::string_view port;
  };
  static const Case kCases[] = {
      {"http://proxy:3128", true, "http", "proxy", "3128"},
      {"HTTPS://Proxy.Corp.", true, "https", "Proxy.Corp.", ""},
      {"https://[2001:db8::1]:8443/", true, "https", "2001:db8::1", "8443"},
      {"http://proxy:", true, "http", "proxy", ""},
      {"http://proxy:99999", true, "http", "proxy", "99999"},
      {"http://proxy?#", true, "http", "proxy", ""},
      {"http://pro_xy", true, "http", "pro_xy", ""},  // the host is not judged as a name
      {"", false, "", "", ""},
      {"ftp://proxy", false, "", "", ""},
      {"http://", false, "", "", ""},
      {"http://:80", false, "", "", ""},
      {"http:proxy", false, "", "", ""},
      {"http://@proxy", false, "", "", ""},
      {"http://u@proxy", false, "", "", ""},
      {"http://proxy/x", false, "", "", ""},
      {"http://proxy//", false, "", "", ""},
      {"http://proxy?a", false, "", "", ""},
      {"http://proxy#a", false, "", "", ""},
      {"http://proxy:80a", false, "", "", ""},
      {"http:// proxy", false, "", "", ""},
  };
  for (const Case& c : kCases) {
    StatusOr<Url> url = parseProxy(c.text);
    EXPECT_EQ(errorOf(url.status()), c.accepted ? "" : "unsupported proxy URL") << c.text;
    if (!url.ok()) continue;
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
  }
}

TEST(RoutePolicy, Direct) {
  const Route yes = direct(true);
  EXPECT_TRUE(yes.ok());
  EXPECT_TRUE(yes.isDirect());
  EXPECT_EQ(yes.proxy(), nullptr);

  const Route no = direct(false);
  EXPECT_FALSE(no.ok());
  EXPECT_FALSE(no.isDirect());
  EXPECT_EQ(no.proxy(), nullptr);
  EXPECT_EQ(no.error(), "direct probing is disabled");
}

}  // namespace
}  // namespace tarvix::rules
