// Route resolution in modes "pac" and "system" through the real PAC helper,
// against PAC scripts served over HTTP and HTTPS on loopback, with the
// user's settings from the environment and from GSettings (keyfile backend
// in a temporary folder, never the machine's settings).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <chrono>
#include <future>
#include <thread>

#include "e2e/harness/pac_server.h"
#include "peers/pki.h"
#include "platform/posix/proxy_resolver_posix.h"
#include "route/resolve_route.h"
#include "rules/target.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;

// A name that never resolves (RFC 6761).
constexpr const char* kNoWpad = "wpad.tarvix-test.invalid";

// Flattens a route into one string, so the tables below can compare an error, a direct route and a
// proxy with a single EXPECT_EQ. An ok route with a null proxy means direct, so ok() has to be
// asked first.
std::string text(const rules::Route& route) {
  if (!route.ok()) return "error: " + route.error();
  return route.proxy() != nullptr ? route.proxy()->text : "direct";
}

// The body stands on lines of its own, so a line comment at its end cannot swallow the closing
// brace.
std::string script(const std::string& body) {
  return "function FindProxyForURL(url, host) {\n" + body + "\n}\n";
}

// gtest makes a new fixture for each test, so a script put on server_ by one test is not there for
// the next. The limits are copied when services() is called; a test that wants others must change
// limits_ before that.
class PacRoute : public ::testing::Test {
 protected:
  // Services reading `env` (plus PATH), with the test's limits.
  route::RouteResources services(std::vector<std::string> env = {},
                                 std::string wpad = kNoWpad) const {
    // Each call builds a new resolver with its own slots. A test about evaluations competing for
    // slots must therefore call this once and share the result.
    platform::PosixProxyOptions o;
    o.helperPath = TARVIX_PAC_HELPER;
    env.push_back("PATH=/usr/bin:/bin");
    o.environment = std::move(env);
    o.wpadAuthority = std::move(wpad);
    o.limits = limits_;
    o.startedHelpers = route::kPacSlotCount;
    return {platform::makePosixProxyResolver(std::move(o)),
            std::make_shared<route::PacSlots>(route::kPacSlotCount)};
  }

  // The deadline starts after the origin is parsed and covers the whole resolution, including time
  // spent waiting for a slot.
  static rules::Route resolve(const route::RouteResources& s, const rules::RoutePolicy& policy,
                              const char* origin, std::chrono::milliseconds timeout = 15000ms) {
    const StatusOr<rules::Url> target = rules::parseTarget(origin);
    EXPECT_TRUE(target.ok()) << origin;
    const RequestContext ctx = RequestContext::background().withTimeout(timeout);
    return route::resolveRoute(ctx, s, policy, *target);
  }

  // A fatal failure here keeps gtest from running the test body, so the tests can use server_
  // without checking it again.
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    // Room for a fetch over TLS in a sanitizer build on a loaded machine; a
    // script that loops forever still ends well inside the tests' bounds.
    limits_.cpuSeconds = 3;
    // Wall time also bounds a script that waits without using the CPU. At 5 s it stays below the 8
    // s that the hostile scripts are allowed and the 15 s default of resolve(), so those scripts
    // meet these limits before the deadline.
    limits_.wallMilliseconds = 5000;
  }

  PacServer server_;
  platform::pac::Limits limits_;
};

TEST_F(PacRoute, PacModeAnswers) {
  static const struct {
    const char* body;
    // Decides what a DIRECT answer becomes: with true the route is direct, with false the same
    // script gives "direct probing is disabled".
    bool allowDirect;
    const char* origin;
    const char* want;
  } kCases[] = {
      {R"(return "PROXY 127.0.0.1:3128";)", false, "https://a.example", "http://127.0.0.1:3128"},
      {R"(return "HTTPS proxy.example:8443";)", false, "https://a.example",
       "https://proxy.example:8443"},
      {R"(return "DIRECT";)", true, "https://a.example", "direct"},
      {R"(return "DIRECT";)", false, "https://a.example", "error: direct probing is disabled"},
      {R"(return " direct ; PROXY a:1";)", true, "https://a.example", "direct"},
      {R"(return "PROXY a:1; HTTPS b:2; DIRECT";)", true, "https://a.example", "http://a:1"},
      {R"(return "SOCKS s:1080";)", true, "https://a.example", "error: unsupported proxy route"},
      {R"(return "PROXY " + (url === "https://Intranet:8443/" && host === "Intranet"
                             ? "yes" : "no") + ":1";)",
       true, "https://Intranet:8443", "http://yes:1"},
      {R"(return "PROXY " + (url === "https://[::1]:9/" && host === "::1" ? "yes" : "no") + ":1";)",
       true, "https://[::1]:9", "http://yes:1"},
  };
  for (const auto& c : kCases) {
    // The same name is overwritten on each turn, which works because the resolver below is new
    // each time and holds nothing from the turn before.
    server_.put("p.pac", script(c.body));
    const std::string pacUrl = server_.url("p.pac");
    // The policy's fields are the mode, a text left empty in these tests, the script's URL, and
    // whether a direct route is allowed.
    const rules::Route route = resolve(services(), {"pac", "", pacUrl, c.allowDirect}, c.origin);
    EXPECT_EQ(text(route), c.want) << c.body;
  }
  // FindProxyForURLEx wins when the script defines it.
  server_.put("ex.pac", script(R"(return "PROXY plain:1";)") +
                            "function FindProxyForURLEx(url, host) { return \"PROXY ex:1\"; }\n");
  EXPECT_EQ(text(resolve(services(), {"pac", "", server_.url("ex.pac"), true}, "https://a.b")),
            "http://ex:1");
}

// Scripts that are not UTF-8 are read in the Windows-1252 code page, as an
// intranet server's script often is saved; UTF-8 scripts stay UTF-8.
TEST_F(PacRoute, ScriptsThatAreNotUtf8) {
  const struct {
    const char* label;
    // Raw bytes as served. A lone E9 is not valid UTF-8, so the first two scripts take the code
    // page: 80 becomes U+20AC, E9 becomes U+00E9, and 81, which has no character there, becomes
    // U+0081. C3 A9 is valid UTF-8 and must arrive as the single character U+00E9; read in the
    // code page it would be two characters and the answer no:1.
    std::string script;
    const char* want;
  } kCases[] = {
      {"a Latin-1 comment", "// caf\xE9\n" + script("return 'DIRECT';"), "direct"},
      {"the code page's characters",
       script("return '\x80\xE9\x81' === '\\u20ac\\u00e9\\u0081' ? 'PROXY yes:1' : 'PROXY "
              "no:1';"),
       "http://yes:1"},
      {"UTF-8", script("return '\xC3\xA9' === '\\u00e9' ? 'PROXY yes:1' : 'PROXY no:1';"),
       "http://yes:1"},
  };
  for (const auto& c : kCases) {
    server_.put("legacy.pac", c.script);
    EXPECT_EQ(
        text(resolve(services(), {"pac", "", server_.url("legacy.pac"), true}, "https://a.b")),
        c.want)
        << c.label;
  }
}

// The address myIpAddress should give: the first non-loopback IPv4 address
// of an interface that is up, else 127.0.0.1.
std::string expectedMyIpAddress() {
  ifaddrs* list = nullptr;
  // Set before the lookup, so a failed getifaddrs and a machine with no matching interface both
  // give the loopback address.
  std::string out = "127.0.0.1";
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so that test must come before the
    // family is read. The family test in turn is what makes the cast to sockaddr_in below valid.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
        (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out = buf;
    // Stops at the first match, in the order the system lists the interfaces; going on would
    // return the last one.
    break;
  }
  freeifaddrs(list);
  return out;
}

TEST_F(PacRoute, HelperFunctions) {
  // Each check is one line; the answer names the first that fails.
  const std::string checks = R"JS(
    isPlainHostName("intranet") && !isPlainHostName("a.b"),
    dnsDomainIs("www.corp.example", ".corp.example") && !dnsDomainIs("www.corp.other", ".corp.example"),
    localHostOrDomainIs("www", "www.corp.example") && localHostOrDomainIs("www.corp.example", "www.corp.example") && !localHostOrDomainIs("www.other", "www.corp.example"),
    isResolvable("localhost") && !isResolvable("wpad.tarvix-test.invalid"),
    dnsResolve("localhost") === "127.0.0.1" && dnsResolve("wpad.tarvix-test.invalid") === null,
    isInNet("127.1.2.3", "127.0.0.0", "255.0.0.0") && !isInNet("10.0.0.1", "127.0.0.0", "255.0.0.0"),
    isInNet("localhost", "127.0.0.0", "255.0.0.0") && !isInNet("wpad.tarvix-test.invalid", "0.0.0.0", "0.0.0.0"),
    dnsDomainLevels("intranet") === 0 && dnsDomainLevels("a.b.c") === 2,
    shExpMatch("http://x.corp/a", "*.corp/*") && shExpMatch("ab", "a?") && !shExpMatch("abc", "a?"),
    shExpMatch("a.c", "a.c") && !shExpMatch("abc", "a.c") && shExpMatch("a(b)", "a(b)"),
    weekdayRange("SUN", "SAT") && weekdayRange("SUN", "SAT", "GMT") && !weekdayRange("XYZ"),
    timeRange(0, 24) && timeRange(0, 0, 0, 23, 59, 59, "GMT") && !timeRange(),
    dateRange("JAN", "DEC") && dateRange(1, 31) && dateRange(1, "JAN", 1970, 31, "DEC", 9999) && !dateRange(1970),
    myIpAddress() === "MY_IP",
    isResolvableEx("localhost") && dnsResolveEx("localhost").split(";").indexOf("127.0.0.1") >= 0 && dnsResolveEx("wpad.tarvix-test.invalid") === "",
    typeof myIpAddressEx() === "string" && myIpAddressEx().indexOf("127.0.0.1") < 0,
    isInNetEx("10.1.2.3", "10.0.0.0/8") && !isInNetEx("11.1.2.3", "10.0.0.0/8") && isInNetEx("2001:db8::1", "2001:db8::/32") && !isInNetEx("2001:db9::1", "2001:db8::/32") && !isInNetEx("10.1.2.3", "::/0"),
    isInNetEx("localhost", "127.0.0.0/8"),
    sortIpAddressList("10.0.0.2;::1;10.0.0.1") === "::1;10.0.0.1;10.0.0.2" && sortIpAddressList("x;10.0.0.1") === false,
    getClientVersion() === "1.0" && alert("ignored") === undefined,
  )JS";
  // The checks become the elements of a JavaScript array and run when the array is built. A check
  // that throws thus ends the evaluation with an error instead of naming its index. The trailing
  // comma in the list adds no element.
  std::string body = "var checks = [" + checks + "];\n";
  const std::string ip = expectedMyIpAddress();
  // Replaces the five characters of the placeholder inside its quotes. The search is
  // case-sensitive, so it does not stop at the function name myIpAddress.
  body.replace(body.find("MY_IP"), 5, ip);
  body +=
      "for (var i = 0; i < checks.length; i++) if (!checks[i]) return \"PROXY fail-\" + i + "
      "\":1\";\nreturn \"PROXY ok:1\";";
  server_.put("f.pac", script(body));
  EXPECT_EQ(text(resolve(services(), {"pac", "", server_.url("f.pac"), true}, "https://a.b")),
            "http://ok:1");
}

TEST_F(PacRoute, FailuresCarryTheirCodes) {
  // Valid script that runs without an error but defines no function to call.
  server_.put("none.pac", "var x = 1;");
  server_.put("number.pac", script("return 42;"));
  server_.put("empty.pac", script("return '  ';"));
  // Written without script(), which would add the missing brace and make it valid.
  server_.put("syntax.pac", "function FindProxyForURL(url, host) {");
  const struct {
    std::string pacUrl;
    // The code tells the two stages apart: 12167 when the script could not be fetched, 12166 when
    // it was fetched but gave no usable answer.
    int code;
  } cases[] = {
      {"http://127.0.0.1:1/p.pac", 12167},  // nothing listens
      {server_.url("missing.pac"), 12167},  // 404
      {server_.url("none.pac"), 12166},    {server_.url("number.pac"), 12166},
      {server_.url("empty.pac"), 12166},   {server_.url("syntax.pac"), 12166},
  };
  for (const auto& c : cases) {
    const rules::Route route = resolve(services(), {"pac", "", c.pacUrl, true}, "https://a.b");
    EXPECT_FALSE(route.ok()) << c.pacUrl;
    EXPECT_EQ(route.status().code(), c.code) << c.pacUrl << ": " << route.error();
  }
}

TEST_F(PacRoute, HostileScriptsCostOneFailedEvaluation) {
  server_.put("loop.pac", script("while (true) {}"));
  // Adding the length makes each string of about 100,000 characters different, so they cannot
  // share storage and memory really grows.
  server_.put("alloc.pac",
              script("var a = []; while (true) a.push(new Array(100000).join('x') + a.length);"));
  // Catches the exception of a failed allocation and carries on, so an error raised inside the
  // script cannot end it; a limit from outside has to.
  server_.put("alloc-catch.pac", script("var a = []; while (true) { try { a.push(new "
                                        "Array(100000).join('y') + a.length); } catch (e) {} }"));
  server_.put("throw.pac", script("throw new Error('no');"));
  // The script is valid and the padding, 10 << 20 or 10,485,760 bytes, sits in a comment. The
  // expected code is therefore that of a failed fetch, 12167, and not that of a failed script.
  server_.put("big.pac", script("return 'PROXY big:1';") + "//" + std::string(10 << 20, 'x'));
  // join() on an array of 40 gives 39 letters. The final b makes the match fail, and a
  // backtracking engine then tries the 2^38 ways to split them into groups. The return is reached
  // only if that search ends.
  server_.put("regex.pac",
              script("/^(a+)+$/.test(new Array(40).join('a') + 'b'); return 'DIRECT';"));
  const struct {
    const char* name;
    int code;
  } cases[] = {
      {"loop.pac", 12166},  {"alloc.pac", 12166}, {"alloc-catch.pac", 12166},
      {"throw.pac", 12166}, {"big.pac", 12167},   {"regex.pac", 12166},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const rules::Route route =
        resolve(services(), {"pac", "", server_.url(c.name), true}, "https://a.b");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(route.status().code(), c.code) << c.name << ": " << text(route);
    // More than the 5 s wall limit, to leave room for starting and fetching, but well short of the
    // 15 s deadline, so a script stopped merely by the deadline fails here.
    EXPECT_LT(took, 8s) << c.name;
  }
  // The helper is still usable afterwards.
  server_.put("ok.pac", script("return 'PROXY fine:1';"));
  EXPECT_EQ(text(resolve(services(), {"pac", "", server_.url("ok.pac"), true}, "https://a.b")),
            "http://fine:1");
}

TEST_F(PacRoute, HttpsScriptWithTheProbesTrustStore) {
  // Declared first and so destroyed last: the certificate files in it stay until the TLS server
  // that was given their paths is gone.
  TempDir certs;
  peers::TestPki pki(certs.path());
  const peers::CertFiles& leaf = pki.issue("pac-server");
  PacServer tls({0, leaf.cert, leaf.key});
  ASSERT_TRUE(tls.started());
  tls.put("p.pac", script("return 'HTTPS secure:443';"));
  const std::string pacUrl = tls.url("p.pac");
  // The authority reaches the resolver through its environment list, not through the environment
  // of the test process.
  EXPECT_EQ(text(resolve(services({"SSL_CERT_FILE=" + pki.ca().cert}), {"pac", "", pacUrl, true},
                         "https://a.b")),
            "https://secure:443");
  // Without the test authority the script's server is not trusted.
  const rules::Route untrusted =
      resolve(services({"SSL_CERT_FILE=/nonexistent", "SSL_CERT_DIR=" + certs.path() + "/none"}),
              {"pac", "", pacUrl, true}, "https://a.b");
  // A certificate that does not verify counts as a failed fetch, with the same code as a server
  // that cannot be reached.
  EXPECT_EQ(untrusted.status().code(), 12167) << text(untrusted);
}

TEST_F(PacRoute, SystemModeFromTheEnvironment) {
  server_.put("p.pac", script("return 'PROXY from-pac:1';"));
  server_.put("wpad.dat", script("return 'PROXY from-wpad:1';"));
  const std::string pacUrl = server_.url("p.pac");
  // Detection asks this authority for wpad.dat, so the file served above is found; kNoWpad makes
  // the same detection fail.
  const std::string wpadHere = "localhost:" + std::to_string(server_.port());
  const struct {
    const char* name;
    // An auto_proxy with a value names the script, an empty one asks for detection, and without it
    // the static variables apply. A named script that cannot be fetched is an error even though
    // https_proxy is set, while a detection that finds nothing goes on to the static settings and
    // their no_proxy list.
    std::vector<std::string> env;
    std::string wpad;
    const char* origin;
    bool allowDirect;
    const char* want;
  } cases[] = {
      {"nothing set", {}, kNoWpad, "https://a.example", true, "direct"},
      {"nothing set, direct refused",
       {},
       kNoWpad,
       "https://a.example",
       false,
       "error: direct probing is disabled"},
      {"PAC URL",
       {"auto_proxy=" + pacUrl, "https_proxy=static:1"},
       kNoWpad,
       "https://a.example",
       false,
       "http://from-pac:1"},
      {"unreachable PAC URL: no fallback",
       {"auto_proxy=http://127.0.0.1:1/p.pac", "https_proxy=static:1"},
       kNoWpad,
       "https://a.example",
       true,
       // libcurl's detail ends in the time the attempt took.
       "error: fetch failed: Couldn't connect to server (Failed to connect to 127.0.0.1 port 1 "},
      {"detection finds a script",
       {"auto_proxy=", "https_proxy=static:1"},
       wpadHere,
       "https://a.example",
       true,
       "http://from-wpad:1"},
      {"detection finds nothing: static list",
       {"auto_proxy=", "HTTPS_PROXY=static:1"},
       kNoWpad,
       "https://a.example",
       true,
       "http://static:1"},
      {"detection finds nothing: bypassed as intranet",
       {"auto_proxy=", "https_proxy=static:1", "no_proxy=intranet"},
       kNoWpad,
       "https://Intranet:8443",
       true,
       "direct"},
      {"unsupported system bypass rule",
       {"https_proxy=static:1", "no_proxy=10.*"},
       kNoWpad,
       "https://10.1.2.3",
       true,
       "error: unsupported system bypass rule"},
      {"the common loopback list",
       {"all_proxy=static:1", "no_proxy=localhost,127.0.0.1,::1"},
       kNoWpad,
       "https://a.example",
       true,
       "http://static:1"},
      {"the common loopback list bypasses localhost",
       {"all_proxy=static:1", "no_proxy=localhost,127.0.0.1,::1"},
       kNoWpad,
       "https://api.localhost",
       true,
       "direct"},
      {"leading-dot suffix",
       {"https_proxy=static:1", "no_proxy=.corp.example"},
       kNoWpad,
       "https://www.corp.example",
       true,
       "direct"},
  };
  for (const auto& c : cases) {
    // In mode "system" the policy names no script of its own; it still decides whether a direct
    // result is allowed.
    const rules::Route route =
        resolve(services(c.env, c.wpad), {"system", "", "", c.allowDirect}, c.origin);
    const std::string want = c.want;
    // A wanted text that ends in a space is the start of the text.
    if (!want.empty() && want.back() == ' ') {
      // substr() cuts at the end of a shorter text, so a short answer compares unequal rather than
      // throwing.
      EXPECT_EQ(text(route).substr(0, want.size()), want) << c.name;
    } else {
      EXPECT_EQ(text(route), want) << c.name;
    }
  }
  // Detection that finds nothing is 12180 in mode "system" only until the
  // static settings take over; the code itself is what the helper gives.
  const rules::Route detection =
      route::resolvePAC(RequestContext::background(), services(), "https://a/", "", true, true);
  // Calls the step below resolveRoute directly, where no static settings can replace the failure
  // and its code stays visible.
  EXPECT_EQ(detection.status().code(), 12180) << text(detection);
}

TEST_F(PacRoute, SystemModeFromGSettings) {
  TempDir config;
  server_.put("p.pac", script("return 'PROXY from-pac:1';"));
  // Each call overwrites the one keyfile before it builds the resolver, so a resolver must be used
  // before the next call changes its settings.
  const auto gnome = [&](const std::string& keyfile, const std::string& desktop = "ubuntu:GNOME") {
    config.write("glib-2.0/settings/keyfile", keyfile);
    return services({"XDG_CURRENT_DESKTOP=" + desktop, "GSETTINGS_BACKEND=keyfile",
                     "XDG_CONFIG_HOME=" + config.path(), "HOME=" + config.path(),
                     // Environment settings that a GNOME desktop does not read.
                     "https_proxy=env:1", "no_proxy=a.example"});
  };
  const std::string manual =
      "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8', '::1']\n"
      "[system/proxy/https]\nhost='127.0.0.1'\nport=3128\n";
  const struct {
    const char* name;
    std::string keyfile;
    // A colon-separated list in which GNOME may be one of several names: "Budgie:GNOME" reads
    // GSettings, "KDE" reads the environment.
    const char* desktop;
    const char* origin;
    bool allowDirect;
    const char* want;
  } cases[] = {
      {"manual", manual, "ubuntu:GNOME", "https://a.example", true, "http://127.0.0.1:3128"},
      {"manual, GNOME's default bypass list", manual, "ubuntu:GNOME", "https://127.0.0.1:8443",
       true, "direct"},
      {"manual, localhost", manual, "Budgie:GNOME", "https://localhost", false,
       "error: direct probing is disabled"},
      {"manual, an unsupported rule",
       "[system/proxy]\nmode='manual'\nignore-hosts=['10.0.0.0/8']\n"
       "[system/proxy/https]\nhost='p'\nport=1\n",
       "GNOME", "https://10.1.2.3", true, "error: unsupported system bypass rule"},
      {"auto with a PAC URL",
       "[system/proxy]\nmode='auto'\nautoconfig-url='" + server_.url("p.pac") + "'\n", "GNOME",
       "https://a.example", true, "http://from-pac:1"},
      {"auto without a URL: detection finds nothing", "[system/proxy]\nmode='auto'\n", "GNOME",
       "https://a.example", true, "direct"},
      {"none", "[system/proxy]\nmode='none'\n", "GNOME", "https://b.example", true, "direct"},
      {"not a GNOME desktop: the environment", manual, "KDE", "https://b.example", true,
       "http://env:1"},
      {"not a GNOME desktop: its bypass list", manual, "KDE", "https://a.example", true, "direct"},
  };
  for (const auto& c : cases) {
    const rules::Route route =
        resolve(gnome(c.keyfile, c.desktop), {"system", "", "", c.allowDirect}, c.origin);
    EXPECT_EQ(text(route), c.want) << c.name;
  }
}

// Five evaluations at once against a server that answers slowly: four run,
// the fifth waits for a slot and ends at its deadline without fetching.
TEST_F(PacRoute, FifthConcurrentEvaluationWaitsAndEndsAtItsDeadline) {
  // The delay of 3 s outlasts the 1 s deadline below, so the first four evaluations are still
  // waiting for their script when their callers give up.
  PacServer slow({3.0, "", ""});
  ASSERT_TRUE(slow.started());
  slow.put("slow/p.pac", script("return 'PROXY slow:1';"));
  // Made once and shared, so that the five evaluations compete for the same slots.
  const route::RouteResources s = services();
  const std::string pacUrl = slow.url("slow/p.pac");
  // Declared after the objects the tasks refer to, so it is destroyed first; the destructor of a
  // future from std::async waits for its task.
  std::vector<std::future<rules::Route>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      // Holds the last task back until the others have taken the slots, so it is certain which one
      // waits. Its deadline is set inside resolve() and has not started yet.
      if (i == 4) {
        while (s.pacSlots->available() != 0) std::this_thread::sleep_for(1ms);
      }
      return resolve(s, {"pac", "", pacUrl, true}, "https://a.example", 1000ms);
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get().error(), "context deadline exceeded");
  // The callers have returned but the slots are still taken: a slot belongs to the running
  // evaluation and is not given back when its caller's deadline passes.
  EXPECT_EQ(s.pacSlots->available(), 0u);
  ASSERT_TRUE(
      s.pacSlots->waitAvailable(route::kPacSlotCount, std::chrono::steady_clock::now() + 10s));
  // Counted once the slots are free again, so a late fetch would be seen. Four means that the
  // fifth evaluation never reached the server.
  EXPECT_EQ(slow.fetches(), 4);
}

}  // namespace
}  // namespace tarvix::e2e
