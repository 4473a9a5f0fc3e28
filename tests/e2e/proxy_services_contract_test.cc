// One contract for every implementation of the proxy services: the Linux one
// (with its helper process and scripts on loopback) and the fake. Later the
// Windows one.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/pac_server.h"
#include "platform/fake/fake_proxy_services.h"
#include "platform/posix/proxy_services_posix.h"

namespace tarvix::platform {
namespace {

// What a test asks an implementation to be set up for.
enum class Arrangement {
  kNothingConfigured,  // no user settings
  kStaticSettings,     // proxy "p:1", bypass "*.corp"
  kAnswersDirect,      // the script at pacUrl answers DIRECT
  kAnswersNamed,       // ... answers "PROXY p:1; DIRECT"
  kUnfetchable,        // pacUrl cannot be fetched
  kNoDetection,        // automatic detection finds nothing
};

// The posix arrangement leaves pacUrl empty when there is no script, while the fake always fills
// it. A test that wants automatic detection must therefore pass an empty URL itself.
struct Arranged {
  std::shared_ptr<ProxyServices> services;
  std::string pacUrl;
};

// The name becomes part of the test names, where googletest takes only letters, digits and
// underscores.
struct Implementation {
  const char* name;
  std::function<Arranged(Arrangement, const e2e::PacServer&)> arrange;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Implementation. Without it, failures would print the bytes of the object.
void PrintTo(const Implementation& i, std::ostream* os) { *os << i.name; }

// Sets up real conditions: variables in a given environment and scripts on the loopback server,
// which the helper then has to fetch and run.
Arranged arrangePosix(Arrangement setup, const e2e::PacServer& server) {
  PosixProxyOptions o;
  o.helperPath = TARVIX_PAC_HELPER;
  // An explicit environment keeps proxy variables of the machine running the tests out of the
  // result.
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  // Names under .invalid are reserved and never resolve, so detection finds nothing whatever the
  // local network offers.
  o.wpadAuthority = "wpad.tarvix-test.invalid";
  std::string pacUrl;
  switch (setup) {
    case Arrangement::kNothingConfigured:
    // Shares the empty setup: what makes detection fail is the authority set above, and the test
    // asks for detection by passing no URL.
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
    case Arrangement::kUnfetchable:
      // Port 1 on loopback normally has no listener, so the download fails at once and needs no
      // outside network.
      pacUrl = "http://127.0.0.1:1/p.pac";
      break;
  }
  return {makePosixProxyServices(std::move(o)), pacUrl};
}

// Loads the fake with the finished result instead of its cause, so the server is not needed and
// the URL merely has to be non-empty.
Arranged arrangeFake(Arrangement setup, const e2e::PacServer&) {
  auto fake = std::make_shared<FakeProxyServices>();
  std::string pacUrl = "http://fake/p.pac";
  switch (setup) {
    case Arrangement::kNothingConfigured:
      break;
    case Arrangement::kStaticSettings:
      // The absent PAC URL must come out as a null pointer, just as with the posix services when
      // only a static proxy is set.
      fake->setConfig({Status(), 0, std::nullopt, u"p:1", u"*.corp"});
      break;
    case Arrangement::kAnswersDirect:
      fake->setAnswer({Status(), Status(), kAccessNoProxy, std::nullopt, std::nullopt, {}});
      break;
    case Arrangement::kAnswersNamed:
      fake->setAnswer({Status(), Status(), kAccessNamedProxy, u"PROXY p:1; DIRECT", {}, {}});
      break;
    case Arrangement::kUnfetchable:
      // The error goes into the second status, with access type 0 and no strings, which matches
      // the empty record the contract demands after a failure.
      fake->setAnswer(
          {Status(), Status::error("download failed", kScriptDownloadFailed), 0, {}, {}, {}});
      break;
    case Arrangement::kNoDetection:
      fake->setAnswer({Status(), Status::error("no script", kAutodetectionFailed), 0, {}, {}, {}});
      break;
  }
  return {fake, pacUrl};
}

// Copies the text without releasing it, and turns null into visible text, so a comparison with a
// missing string fails readably instead of crashing.
std::u16string read(const char16_t* s) { return s == nullptr ? u"<null>" : std::u16string(s); }

class ProxyServicesContract : public ::testing::TestWithParam<Implementation> {
 protected:
  Arranged arrange(Arrangement setup) { return GetParam().arrange(setup, server_); }

  // Evaluates https://a.example/ with the PAC URL (or detection when empty).
  Status evaluate(ProxyServices& s, const std::string& pacUrl, ProxyInfo& info) {
    // Each evaluation has a session of its own, closed before returning. Callers read and release
    // the strings in info afterwards, so these strings must outlive the session.
    StatusOr<ProxySession> session = s.open(u"Tarvix", kAccessNoProxy, nullptr, nullptr, 0);
    EXPECT_TRUE(session.ok());
    EXPECT_NE(*session, nullptr);
    // Widens byte by byte, which is right for the ASCII URLs used here. It is a named variable
    // because options.pac points into it until proxyForUrl returns.
    const std::u16string pac16(pacUrl.begin(), pacUrl.end());
    ProxyOptions options;
    if (pacUrl.empty()) {
      options.flags = kAutoProxyAutoDetect;
      options.autoDetect = kAutoDetectDhcpAndDns;
    } else {
      options.flags = kAutoProxyConfigUrl;
      options.pac = pac16.c_str();
    }
    Status result = s.proxyForUrl(*session, u"https://a.example/", options, info);
    s.close(*session);
    return result;
  }

  e2e::PacServer server_;
};

// Settings that are absent must be null, not empty strings. Strings that are present belong to the
// caller, who gives them back to the services object that handed them out.
TEST_P(ProxyServicesContract, UserConfiguration) {
  Arranged nothing = arrange(Arrangement::kNothingConfigured);
  UserProxyConfig empty;
  ASSERT_TRUE(nothing.services->currentUserConfig(empty).ok());
  EXPECT_EQ(empty.autoDetect, 0u);
  EXPECT_EQ(empty.pac, nullptr);
  EXPECT_EQ(empty.proxy, nullptr);
  EXPECT_EQ(empty.bypass, nullptr);

  Arranged configured = arrange(Arrangement::kStaticSettings);
  UserProxyConfig c;
  ASSERT_TRUE(configured.services->currentUserConfig(c).ok());
  EXPECT_EQ(c.autoDetect, 0u);
  EXPECT_EQ(read(c.pac), u"<null>");
  EXPECT_EQ(read(c.proxy), u"p:1");
  EXPECT_EQ(read(c.bypass), u"*.corp");
  configured.services->releaseString(c.proxy);
  configured.services->releaseString(c.bypass);
}

// Both sessions are open while they are compared, since a handle could rightly be reused once it
// is closed.
TEST_P(ProxyServicesContract, SessionsAreDistinct) {
  Arranged a = arrange(Arrangement::kNothingConfigured);
  StatusOr<ProxySession> s1 = a.services->open(u"Tarvix", kAccessNoProxy, nullptr, nullptr, 0);
  StatusOr<ProxySession> s2 = a.services->open(u"Tarvix", kAccessNoProxy, nullptr, nullptr, 0);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_NE(*s1, nullptr);
  EXPECT_NE(*s1, *s2);
  a.services->close(*s1);
  a.services->close(*s2);
}

// The services return the script's answer word for word, "; DIRECT" included, and leave the choice
// among its entries to their caller. A plain DIRECT shows in the access type alone, without
// strings.
TEST_P(ProxyServicesContract, Answers) {
  Arranged direct = arrange(Arrangement::kAnswersDirect);
  ProxyInfo info;
  ASSERT_TRUE(evaluate(*direct.services, direct.pacUrl, info).ok());
  EXPECT_EQ(info.accessType, kAccessNoProxy);
  EXPECT_EQ(info.proxy, nullptr);
  EXPECT_EQ(info.bypass, nullptr);

  Arranged named = arrange(Arrangement::kAnswersNamed);
  ProxyInfo info2;
  ASSERT_TRUE(evaluate(*named.services, named.pacUrl, info2).ok());
  EXPECT_EQ(info2.accessType, kAccessNamedProxy);
  EXPECT_EQ(read(info2.proxy), u"PROXY p:1; DIRECT");
  named.services->releaseString(info2.proxy);
  // The contract leaves open whether a named proxy comes with a bypass list, so one is released if
  // present but not compared.
  if (info2.bypass != nullptr) named.services->releaseString(info2.bypass);
}

TEST_P(ProxyServicesContract, FailuresCarryTheirCodesAndLeaveTheRecordEmpty) {
  const struct {
    Arrangement setup;
    int code;
  } cases[] = {{Arrangement::kUnfetchable, kScriptDownloadFailed},
               {Arrangement::kNoDetection, kAutodetectionFailed}};
  for (const auto& c : cases) {
    Arranged a = arrange(c.setup);
    ProxyInfo info;
    // Detection needs the empty URL given here, because the fake's arrangement carries a URL even
    // for this setup.
    const Status s =
        evaluate(*a.services, c.setup == Arrangement::kNoDetection ? "" : a.pacUrl, info);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << s.message();
    // A caller may look at the record after a failure, so it must hold nothing to use or release.
    EXPECT_EQ(info.accessType, 0u);
    EXPECT_EQ(info.proxy, nullptr);
    EXPECT_EQ(info.bypass, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Implementations, ProxyServicesContract,
                         ::testing::Values(Implementation{"Posix", arrangePosix},
                                           Implementation{"Fake", arrangeFake}),
                         [](const ::testing::TestParamInfo<Implementation>& p) {
                           // Gives names ending in /Posix or /Fake instead of an index.
                           return p.param.name;
                         });

}  // namespace
}  // namespace tarvix::platform
