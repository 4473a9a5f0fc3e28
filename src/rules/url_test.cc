/*
 * Checks parseUrl and the two IP address validators against tables of texts. Accepted URLs are
 * compared component by component with what the row expects, while refused ones only have to give
 * a failed status. The address table runs both validators on the same text, so a form accepted by
 * one is also shown to be refused by the other. The tests share no state.
 */
#include "rules/url.h"

#include <gtest/gtest.h>

namespace tarvix::rules {
namespace {

TEST(Url, Splits) {
  struct Case {
    std::string_view text;
    std::string_view scheme;
    bool userInfo;
    // Expected after percent-decoding but in the letter case of the text: "%C3%BC" becomes the
    // bytes C3 BC, while "Intranet" keeps its capital although the scheme is lower-cased.
    std::string_view host;
    bool ipv6;
    // Empty both for no port and for a bare colon; only hostPort tells the two apart, as "host"
    // and "host:".
    std::string_view port;
    std::string_view path;
    bool query;
    bool fragment;
    std::string_view hostPort;
  };
  // Without "//" there is no authority, so "proxy:8080" is a valid URL with scheme "proxy" and
  // path "8080", not a host and a port. The literal with C3 BC is split in two because a
  // hexadecimal escape takes every hexadecimal digit after it and would swallow the "c" of "cher".
  static const Case kCases[] = {
      {"https://intranet", "https", false, "intranet", false, "", "", false, false, "intranet"},
      {"HTTPS://Intranet:8443/", "https", false, "Intranet", false, "8443", "/", false, false,
       "Intranet:8443"},
      {"https://host:", "https", false, "host", false, "", "", false, false, "host:"},
      {"https://host?", "https", false, "host", false, "", "", true, false, "host"},
      {"https://host#", "https", false, "host", false, "", "", false, true, "host"},
      {"https://host/?#", "https", false, "host", false, "", "/", true, true, "host"},
      {"https://host/a/b?x=1&y=/?#f/?", "https", false, "host", false, "", "/a/b", true, true,
       "host"},
      {"https://@host", "https", true, "host", false, "", "", false, false, "host"},
      {"https://u:p@host:1", "https", true, "host", false, "1", "", false, false, "host:1"},
      {"https://[2001:DB8::1]:9443", "https", false, "2001:DB8::1", true, "9443", "", false, false,
       "[2001:DB8::1]:9443"},
      {"https://[::ffff:192.0.2.7]", "https", false, "::ffff:192.0.2.7", true, "", "", false, false,
       "[::ffff:192.0.2.7]"},
      {"https://b%C3%BCcher.de", "https", false,
       "b\xC3\xBC"
       "cher.de",
       false, "", "", false, false, "b%C3%BCcher.de"},
      {"file:///C:/p.pac", "file", false, "", false, "", "/C:/p.pac", false, false, ""},
      {"proxy:8080", "proxy", false, "", false, "", "8080", false, false, ""},
      {"http://:8080", "http", false, "", false, "8080", "", false, false, ":8080"},
      {"a+b-c.d://h", "a+b-c.d", false, "h", false, "", "", false, false, "h"},
      {"https://*.corp.test", "https", false, "*.corp.test", false, "", "", false, false,
       "*.corp.test"},
      {"https://h:00443", "https", false, "h", false, "00443", "", false, false, "h:00443"},
  };
  for (const Case& c : kCases) {
    StatusOr<Url> url = parseUrl(c.text);
    // A fatal check, since the lines below dereference the result; the first refused text ends the
    // test.
    ASSERT_TRUE(url.ok()) << c.text;
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->hasUserInfo, c.userInfo) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->ipv6, c.ipv6) << c.text;
    // Compared as text, so "00443" must keep its leading zeros.
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->hasQuery, c.query) << c.text;
    EXPECT_EQ(url->hasFragment, c.fragment) << c.text;
    EXPECT_EQ(url->hostPort, c.hostPort) << c.text;
  }
}

TEST(Url, Refuses) {
  static const std::string_view kCases[] = {
      "",
      "intranet",
      "://host",
      "1https://host",
      "ht tp://host",
      "https://host:abc",
      "https://host:80:80",
      "https://2001:db8::1",       // IPv6 without brackets
      "https://[2001:db8::1",      // no closing bracket
      "https://[2001:db8::1]x",    // text after the bracket
      "https://[fe80::1%25eth0]",  // zone
      "https://[fe80::1%eth0]",
      "https://[v1.abc]",  // IPvFuture
      "https://[1.2.3.4]",
      "https://[::1::]",
      "https://[1:2:3:4:5:6:7:8:9]",
      "https://host name",
      "https://host\t",
      "http:// p:8080",
      "https://b\xC3\xBC"
      "cher.de",          // raw non-ASCII
      "https://h%2Eost",  // escaped ASCII in a host
      "https://h%25",
      "https://h%C",  // cut escape
      "https://h/%zz",
      "https://h/a b",
      "https://h?a b",
      "https://h#a#b",
      "https://a@b@host",
      "https://us er@host",
      "https://h/[x]",
      "https://h\\x",
      std::string_view("https://h\0", 10),  // NUL
      std::string_view("https://h/\0", 11),
      std::string_view("https://u\0@h", 13),
  };
  for (std::string_view text : kCases) {
    EXPECT_FALSE(parseUrl(text).ok()) << text;
  }
}

TEST(Url, IPLiterals) {
  struct Case {
    std::string_view text;
    bool v4;
    bool v6;
  };
  static const Case kCases[] = {
      {"0.0.0.0", true, false},
      {"192.0.2.7", true, false},
      {"255.255.255.255", true, false},
      {"256.1.1.1", false, false},
      {"01.1.1.1", false, false},
      {"1.1.1", false, false},
      {"1.1.1.1.", false, false},
      {"1.1.1.1.1", false, false},
      {"1..1.1", false, false},
      {"1234.1.1.1", false, false},
      {"", false, false},
      {"::", false, true},
      {"::1", false, true},
      {"1::", false, true},
      {"2001:db8::1", false, true},
      {"2001:DB8:0:0:0:0:0:1", false, true},
      {"1:2:3:4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1::3:4:5:6:7:8:9", false, false},
      {"1::4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7::", false, true},
      {"1:2:3:4:5:6:7:8::", false, false},
      {"::ffff:1.2.3.4", false, true},
      {"1:2:3:4:5:6:1.2.3.4", false, true},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false},
      {"::1.2.3.256", false, false},
      {"1.2.3.4::", false, false},
      {":::", false, false},
      {":1", false, false},
      {"1:", false, false},
      {"1::2::3", false, false},
      {"12345::", false, false},
      {"g::", false, false},
      {"fe80::1%eth0", false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(validIPv4(c.text), c.v4) << c.text;
    EXPECT_EQ(validIPv6(c.text), c.v6) << c.text;
  }
}

}  // namespace
}  // namespace tarvix::rules
