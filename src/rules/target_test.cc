#include "rules/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::rules {
namespace {

// The error text, or "" for success.
std::string errorOf(const Status& s) { return s.ok() ? "" : s.message(); }

TEST(Target, Parse) {
  // "https://" (8) + 253-byte name + ":" + zeros + "443/": 300 bytes with 34
  // zeros.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string origin300 = "https://" + name253 + ":" + std::string(34, '0') + "443/";
  const std::string origin301 = "https://" + name253 + ":" + std::string(35, '0') + "443/";
  ASSERT_EQ(origin300.size(), 300u);
  ASSERT_EQ(origin301.size(), 301u);
  struct Case {
    std::string text;
    std::string error;
    std::string host;  // normalised host of an accepted target
    std::string port;  // normalised port of an accepted target
  };
  const Case kCases[] = {
      {"https://intranet", "", "intranet", "443"},
      {"https://intranet/", "", "intranet", "443"},
      {"HTTPS://Intranet:8443", "", "intranet", "8443"},
      {"https://intranet:", "", "intranet", "443"},
      {"https://intranet:443", "", "intranet", "443"},
      {"https://intranet:0443", "", "intranet", "443"},
      {"https://intranet:1", "", "intranet", "1"},
      {"https://intranet:65535", "", "intranet", "65535"},
      {"https://intranet#", "", "intranet", "443"},
      {"https://intranet/#", "", "intranet", "443"},
      {"https://intranet.", "", "intranet", "443"},
      {"https://APP.Corp.Test.", "", "app.corp.test", "443"},
      {"https://192.0.2.7", "", "192.0.2.7", "443"},
      {"https://256.1.1.1", "", "256.1.1.1", "443"},  // a DNS name
      {"https://[2001:DB8::1]:9443", "", "2001:db8::1", "9443"},
      {"https://[::ffff:192.0.2.7]", "", "::ffff:192.0.2.7", "443"},
      {origin300, "", name253, "443"},
      {origin301, "expected an HTTPS origin", "", ""},
      {"https://" + name253 + ".", "", name253, "443"},
      {"https://" + name253 + "c", "invalid host", "", ""},  // 254 bytes
      {"https://" + label63 + ".test", "", label63 + ".test", "443"},
      {"https://" + label63 + "a.test", "invalid host", "", ""},
      {"", "expected an HTTPS origin", "", ""},
      {"intranet", "expected an HTTPS origin", "", ""},
      {"http://intranet", "expected an HTTPS origin", "", ""},
      {"https:intranet", "expected an HTTPS origin", "", ""},
      {"https://", "expected an HTTPS origin", "", ""},
      {"https://:443", "expected an HTTPS origin", "", ""},
      {"https://user@intranet", "expected an HTTPS origin", "", ""},
      {"https://@intranet", "expected an HTTPS origin", "", ""},
      {"https://intranet/app", "expected an HTTPS origin", "", ""},
      {"https://intranet//", "expected an HTTPS origin", "", ""},
      {"https://intranet?", "expected an HTTPS origin", "", ""},
      {"https://intranet/?", "expected an HTTPS origin", "", ""},
      {"https://intranet?a=1", "expected an HTTPS origin", "", ""},
      {"https://intranet#top", "expected an HTTPS origin", "", ""},
      {"https://intranet:abc", "expected an HTTPS origin", "", ""},
      {"https://[fe80::1%25eth0]", "expected an HTTPS origin", "", ""},
      {"https://fe80::1", "expected an HTTPS origin", "", ""},
      {"https://intra%25net", "expected an HTTPS origin", "", ""},
      {"https://intranet:0", "invalid port", "", ""},
      {"https://intranet:00", "invalid port", "", ""},
      {"https://intranet:65536", "invalid port", "", ""},
      {"https://intranet:99999999999999999999999", "invalid port", "", ""},
      {"https://intranet..", "invalid host", "", ""},
      {"https://.", "invalid host", "", ""},
      {"https://.intranet", "invalid host", "", ""},
      {"https://intra_net", "invalid host", "", ""},
      {"https://-intranet", "invalid host", "", ""},
      {"https://*.corp.test", "invalid host", "", ""},
      {"https://b%C3%BCcher.de", "invalid host", "", ""},
      {"https://%E2%84%AApp.test", "invalid host", "", ""},  // Kelvin sign stays non-ASCII
  };
  for (const Case& c : kCases) {
    StatusOr<Url> url = parseTarget(c.text);
    EXPECT_EQ(errorOf(url.status()), c.error) << c.text;
    if (!url.ok()) continue;
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(normalizedHost(url->host), c.host) << c.text;
    EXPECT_EQ(targetPort(*url), c.port) << c.text;
  }
}

TEST(Target, HostKeptAsWritten) {
  StatusOr<Url> url = parseTarget("https://App.Corp.Test.:08443/");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host, "App.Corp.Test.");
  EXPECT_EQ(url->port, "08443");
  EXPECT_EQ(url->hostPort, "App.Corp.Test.:08443");
}

TEST(Target, ScopeExample) {
  struct Case {
    std::string_view scope;
    std::string_view example;
  };
  static const Case kCases[] = {
      {"https://*", "https://example.com"},
      {"https://*:*", "https://example.com"},
      {"https://*:8443", "https://example.com:8443"},
      {"https://*:", "https://example.com:"},
      {"https://*.corp.test", "https://corp.test"},
      {"https://*.corp.test:*", "https://corp.test"},
      {"https://*.corp.test:8443", "https://corp.test:8443"},
      {"https://intranet:*", "https://intranet"},
      {"https://intranet", "https://intranet"},
      {"https://*corp.test", "https://*corp.test"},
      {"x https://*.a", "x https://a"},  // the first occurrence anywhere
      {"https://*.https://*.a", "https://https://*.a"},
      {":*", ""},
      {"*", "*"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(scopeExample(c.scope), c.example) << c.scope;
  }
}

TEST(Target, ValidScope) {
  struct Case {
    std::string_view scope;
    std::string_view error;
  };
  static const Case kCases[] = {
      {"*", ""},
      {"https://*", ""},
      {"https://*:*", ""},
      {"https://*:8443", ""},
      {"https://*:", ""},
      {"https://*.corp.test", ""},
      {"https://*.corp.test:*", ""},
      {"https://*.test", "wildcard requires a DNS suffix"},
      {"https://*.192.0.2.7", "wildcard requires a DNS suffix"},
      {"https://*.test.", ""},
      {"https://*corp.test", "misplaced wildcard"},
      {"https://app.*.test", "misplaced wildcard"},
      {"*.corp.test", "misplaced wildcard"},
      {"http://*", "misplaced wildcard"},
      {"HTTPS://*.corp.test", "misplaced wildcard"},
      {"HTTPS://intranet", ""},
      {"https://intranet/", ""},
      {"https://intranet/app", "expected an HTTPS origin"},
      {"https://*:abc", "expected an HTTPS origin"},
      {"https://intranet:0", "invalid port"},
      {"https://intranet:65536", "invalid port"},
      {"https://intra_net", "invalid host"},
      {"", "expected an HTTPS origin"},
      // Beyond the forms above.
      {"https://*.[2001:db8::1]", "wildcard requires a DNS suffix"},
      {"https://*.Corp.Test", ""},
      {"https://*.corp.test:8443", ""},
      {"https://*.corp.test:0", "invalid port"},
      {"https://*.corp.test/*", "misplaced wildcard"},
      {"https://*:*:*", "misplaced wildcard"},
      {"https://*.*.corp.test", "misplaced wildcard"},
      {"**", "misplaced wildcard"},
      {"https://[2001:db8::1]:*", ""},
      {"https://intranet:*", ""},
      {":*", "expected an HTTPS origin"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(errorOf(validScope(c.scope)), c.error) << c.scope;
  }
}

TEST(Target, Allowed) {
  struct Case {
    std::vector<std::string> scopes;
    std::string host;
    std::string port;  // "" for no port
    bool allowed;
  };
  const Case kCases[] = {
      {{"*"}, "app.corp.test", "", true},
      {{"*"}, "192.0.2.7", "1", true},
      {{"*"}, "[2001:db8::1]", "65535", true},
      {{"https://*"}, "app.corp.test", "", true},
      {{"https://*"}, "app.corp.test", "8443", false},
      {{"https://*:*"}, "app.corp.test", "8443", true},
      {{"https://*:8443"}, "192.0.2.7", "8443", true},
      {{"https://*:8443"}, "192.0.2.7", "", false},
      {{"https://*.corp.test"}, "app.corp.test", "443", true},
      {{"https://*.corp.test"}, "a.b.corp.test", "", true},
      {{"https://*.corp.test"}, "corp.test", "", false},
      {{"https://*.corp.test"}, "badcorp.test", "", false},
      {{"https://*.corp.test"}, "APP.Corp.Test.", "", true},
      {{"https://*.corp.test"}, "app.corp.test", "8443", false},
      {{"https://*.corp.test:*"}, "app.corp.test", "8443", true},
      {{"https://*.corp.test"}, "app.corp.test", "0443", true},
      {{"https://*.corp.test:8443"}, "app.corp.test", "8443", true},
      {{"https://intranet"}, "intranet", "443", true},
      {{"https://intranet"}, "INTRANET.", "", true},
      {{"https://intranet"}, "app.intranet", "", false},
      {{"https://intranet:8443"}, "intranet", "", false},
      {{"https://intranet:*"}, "intranet", "9000", true},
      {{"https://[2001:db8::1]:*"}, "[2001:db8::1]", "9443", true},
      {{"https://[2001:db8::1]:*"}, "[2001:db8:0:0:0:0:0:1]", "9443", false},
      {{}, "app.corp.test", "", false},
      {{}, "192.0.2.7", "8443", false},
      // Beyond the rows above.
      {{"https://*.test."}, "app.test", "", true},
      {{"https://*."}, "app.test", "", false},  // no usable example
      {{"https://*:"}, "app.corp.test", "", true},
      {{"https://*:"}, "app.corp.test", "444", false},
      {{"https://*.Corp.Test"}, "app.corp.test", "", true},
      {{"https://*.corp.test:0443"}, "app.corp.test", "", true},
      {{"https://app.corp.test."}, "app.corp.test", "", true},
      {{"https://[2001:DB8::1]"}, "[2001:db8::1]", "", true},
      {{"http://app.corp.test", "https://intranet/app", "https://*corp.test",
        "https://*.corp.test"},
       "app.corp.test",
       "",
       true},  // broken scopes are skipped
      {{"https://*.corp.test", "https://intranet"}, "intranet", "", true},
      {{"https://*.corp.test", "https://intranet"}, "other", "", false},
      {{"HTTPS://*.corp.test"}, "app.corp.test", "", false},
  };
  for (const Case& c : kCases) {
    const std::string origin = "https://" + c.host + (c.port.empty() ? "" : ":" + c.port);
    StatusOr<Url> target = parseTarget(origin);
    ASSERT_TRUE(target.ok()) << origin;
    std::string scopes;
    for (const std::string& s : c.scopes) scopes += " " + s;
    EXPECT_EQ(allowedTarget(*target, c.scopes), c.allowed) << origin << " in" << scopes;
  }
}

}  // namespace
}  // namespace tarvix::rules
