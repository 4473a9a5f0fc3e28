/*
 * Pins down the parsing of proxy lists and bypass lists with two tables, each run row by row
 * through one function. Error messages are part of the expected text, so a row also fixes which
 * check refuses the input. Many rows come in near pairs that differ in order, spacing or a single
 * character, to mark where a rule stops applying.
 */
#include "rules/proxy_list.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::rules {
namespace {

// "proxy <text>", "error <text>" or "direct".
std::string describe(const Route& route) {
  // An error route has a null proxy() as well, so this test must come first.
  if (!route.ok()) return "error " + route.error();
  if (route.proxy() != nullptr) return "proxy " + route.proxy()->text;
  // No row expects this text, so a direct route from assignedProxy would fail its row.
  return "direct";
}

TEST(ProxyList, AssignedProxy) {
  struct Case {
    std::string_view list;
    std::string_view route;
  };
  static const Case kCases[] = {
      {"proxy:8080", "proxy http://proxy:8080"},
      {"http=web:80;https=secure:443", "proxy http://secure:443"},
      {"HTTPS=secure:443", "proxy http://secure:443"},
      {"ftp=f:21;http=web:80", "error HTTPS proxy is missing"},
      {"socks=s:1080;p:8080", "proxy http://p:8080"},
      {"PROXY p:3128; DIRECT", "proxy http://p:3128"},
      {"HTTPS secure:443", "proxy https://secure:443"},
      {"https=HTTPS secure:443", "proxy https://secure:443"},
      {"https://p:8443", "proxy https://p:8443"},
      {"https=https://p:8443", "proxy https://p:8443"},
      {"p:8080;", "proxy http://p:8080"},
      {"p:8080/", "proxy http://p:8080/"},
      {"DIRECT", "error unsupported proxy route"},
      {"direct;p:80", "error unsupported proxy route"},
      {"SOCKS s:1080", "error unsupported proxy route"},
      {"a:1 b:2", "error unsupported proxy route"},
      {";p:8080", "error unsupported proxy route"},
      {"", "error unsupported proxy route"},
      {"https=", "error unsupported proxy route"},
      {"https= p:8080", "error unsupported proxy URL"},
      {"https = p:443", "error HTTPS proxy is missing"},
      {"p:8080/x", "error unsupported proxy URL"},
      {"http://user:pass@p:8080", "error unsupported proxy URL"},
      // Beyond the rows above.
      {"http=web:80;https=;p:8080", "error unsupported proxy route"},
      {"hTTpS=secure:443", "proxy http://secure:443"},
      {"proxy p:3128", "proxy http://p:3128"},
      {"https s:443", "proxy https://s:443"},
      {"Direct", "error unsupported proxy route"},
      {"PROXY p:1 q:2", "error unsupported proxy route"},
      {"PROXY", "proxy http://PROXY"},  // one word: a host
      {"  \t p:8080 \r\n;x", "proxy http://p:8080"},
      {"\xC2\xA0p:8080\xE3\x80\x80", "proxy http://p:8080"},  // NBSP, ideographic space
      {"PROXY\xC2\xA0p:3128", "proxy http://p:3128"},         // NBSP between words
      {"\xE2\x80\x8Bp:8080", "error unsupported proxy URL"},  // zero-width space is not white
      {"http\xE2\x84\xAA=x:1", "error HTTPS proxy is missing"},
      {"https\xC5\xBF=x:1", "error HTTPS proxy is missing"},
      {"http\xC5\xBF=x:1", "proxy http://x:1"},  // long s folds with s
      {"PROXY\xC5\xBF p:1", "error unsupported proxy route"},
      {"ftp=f:21", "error HTTPS proxy is missing"},
      {"ftp=f:21;", "error unsupported proxy route"},
      {";", "error unsupported proxy route"},
      {"=p:8080", "error HTTPS proxy is missing"},
      {"https==p:8080", "proxy http://=p:8080"},  // "=" is allowed in a host name
      {"socks://s:1080", "error unsupported proxy URL"},
  };
  for (const Case& c : kCases) {
    // Both sides compare as text, and the list is printed to identify a failing row.
    EXPECT_EQ(describe(assignedProxy(c.list)), c.route) << c.list;
  }
}

TEST(ProxyList, Bypasses) {
  struct Case {
    // Written in lower case, as bypasses expects: it lower-cases the list but compares the host as
    // given.
    std::string_view host;
    std::string_view list;
    std::string_view result;  // "bypassed", "not bypassed" or the error
  };
  // Order decides between a match and an error: for portal.corp, "portal.corp;10.*" returns at the
  // first rule, while the reverse meets "10.*" first and fails. In "a.corp, b.corp  c.corp"
  // neighbouring separators produce empty rules, which are skipped; a tab is no separator, so
  // "\tb.corp" stays one rule that equals no host. "*." leaves the suffix ".", which matches only
  // a host with a trailing dot. The host "::1" equals its rule, but "2001:db8::1" does not and
  // then fails on the colon.
  static const Case kCases[] = {
      {"intranet", "<local>", "bypassed"},
      {"10.0.0.5", "<local>", "not bypassed"},
      {"::1", "<local>", "not bypassed"},
      {"anyhost", "*", "bypassed"},
      {"portal.corp", "PORTAL.CORP", "bypassed"},
      {"web.portal.corp", "portal.corp", "not bypassed"},
      {"web.portal.corp", "*.portal.corp", "bypassed"},
      {"a.b.portal.corp", "*.portal.corp", "bypassed"},
      {"portal.corp", "*.portal.corp", "not bypassed"},
      {"xportal.corp", "*.portal.corp", "not bypassed"},
      {"portal.corp", "*.other.corp;portal.corp", "bypassed"},
      {"10.1.2.3", "10.*", "unsupported system bypass rule"},
      {"portal.corp", "portal.corp;10.*", "bypassed"},
      {"portal.corp", "10.*;portal.corp", "unsupported system bypass rule"},
      {"127.0.0.1", "127.0.0.1", "bypassed"},
      {"::1", "::1", "bypassed"},
      {"::1", "[::1]", "unsupported system bypass rule"},
      {"portal.corp", "*portal.corp", "unsupported system bypass rule"},
      {"portal.corp", "portal.corp:443", "unsupported system bypass rule"},
      {"portal", "http://portal", "unsupported system bypass rule"},
      {"c.corp", "a.corp, b.corp  c.corp", "bypassed"},
      {"b.corp", "a.corp,\tb.corp", "not bypassed"},
      {"portal.corp.", "portal.corp", "not bypassed"},
      {"anyhost", "", "not bypassed"},
      // Beyond the rows above.
      {"intranet", "<LOCAL>", "bypassed"},
      {"intranet", "<Local>;10.*", "bypassed"},
      {"portal.corp", "<local>;10.*", "unsupported system bypass rule"},
      {"portal.corp", "<local> *", "bypassed"},
      {"2001:db8::1", "::1", "unsupported system bypass rule"},
      {"portal.corp", ";;, ,portal.corp", "bypassed"},
      {"portal.corp", "other.corp", "not bypassed"},
      {"portal.corp", "*.", "not bypassed"},
      {"portal.corp.", "*.", "bypassed"},
      {"portal.corp", "<loc>", "unsupported system bypass rule"},
      {"portal.corp", "a>b", "unsupported system bypass rule"},
      {"portal.corp", "a/b", "unsupported system bypass rule"},
      {"portal.corp", "**", "unsupported system bypass rule"},
      {"\xC3\xA4rger.de", "\xC3\x84RGER.DE", "bypassed"},  // Unicode lower-casing
      {"kelvin",
       "\xE2\x84\xAA"
       "ELVIN",
       "bypassed"},                                            // Kelvin sign lower-cases to k
      {"portal.corp", "portal.corp\xC2\xA0", "not bypassed"},  // NBSP does not separate
  };
  for (const Case& c : kCases) {
    StatusOr<bool> got = bypasses(c.host, c.list);
    // The status is tested first because the value may be read only when there is one.
    const std::string result =
        !got.ok() ? got.status().message() : (*got ? "bypassed" : "not bypassed");
    EXPECT_EQ(result, c.result) << "host " << c.host << " list " << c.list;
  }
}

}  // namespace
}  // namespace tarvix::rules
