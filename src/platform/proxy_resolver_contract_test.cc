// One contract for every implementation of the proxy services: the
// platform's own (on Linux the helper process, on Windows WinHTTP, with
// scripts on loopback) and the fake.
#include "platform/proxy_resolver_contract_test.h"

#include <gtest/gtest.h>

#include <iostream>

#include "platform/fake/fake_proxy_resolver.h"
#include "rules/proxy_list.h"

namespace tarvix::platform {
namespace {

Arranged arrangeFake(Arrangement setup, const e2e::PacServer&) {
  auto fake = std::make_shared<FakeProxyResolver>();
  std::string pacUrl = "http://fake/p.pac";
  switch (setup) {
    case Arrangement::kNothingConfigured:
      break;
    case Arrangement::kStaticSettings:
      fake->setConfig({Status(), 0, std::nullopt, u"p:1", u"*.corp"});
      break;
    case Arrangement::kAnswersDirect:
      fake->setAnswer({Status(), Status(), kAccessNoProxy, std::nullopt, std::nullopt, {}});
      break;
    case Arrangement::kAnswersNamed:
      fake->setAnswer({Status(), Status(), kAccessNamedProxy, u"PROXY p:1; DIRECT", {}, {}});
      break;
    case Arrangement::kBadScript:
      fake->setAnswer({Status(), Status::error("bad script", kBadProxyScript), 0, {}, {}, {}});
      break;
    case Arrangement::kUnfetchable:
      fake->setAnswer(
          {Status(), Status::error("download failed", kScriptDownloadFailed), 0, {}, {}, {}});
      break;
    case Arrangement::kNoDetection:
      fake->setAnswer({Status(), Status::error("no script", kAutodetectionFailed), 0, {}, {}, {}});
      break;
  }
  return {fake, pacUrl, nullptr, {}};
}

std::u16string read(const char16_t* s) { return s == nullptr ? u"<null>" : std::u16string(s); }

class ProxyResolverContract : public ::testing::TestWithParam<Implementation> {
 protected:
  // The arrangement, or an empty one with `skip` set when it cannot be made.
  Arranged arrange(Arrangement setup) { return GetParam().arrange(setup, server_); }

  // Evaluates https://a.example/ with the PAC URL (or detection when empty).
  Status evaluate(ProxyResolver& s, const std::string& pacUrl, ProxyInfo& info) {
    StatusOr<ProxySession> session = s.open(u"Tarvix", kAccessNoProxy, nullptr, nullptr, 0);
    EXPECT_TRUE(session.ok());
    EXPECT_NE(*session, nullptr);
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

TEST_P(ProxyResolverContract, UserConfiguration) {
  Arranged nothing = arrange(Arrangement::kNothingConfigured);
  if (!nothing.skip.empty()) GTEST_SKIP() << nothing.skip;
  UserProxyConfig empty;
  ASSERT_TRUE(nothing.services->currentUserConfig(RequestContext::background(), empty).ok());
  EXPECT_EQ(empty.autoDetect, 0u);
  EXPECT_EQ(empty.pac, nullptr);
  EXPECT_EQ(empty.proxy, nullptr);
  EXPECT_EQ(empty.bypass, nullptr);

  nothing.hold.reset();
  Arranged configured = arrange(Arrangement::kStaticSettings);
  if (!configured.skip.empty()) GTEST_SKIP() << configured.skip;
  UserProxyConfig c;
  ASSERT_TRUE(configured.services->currentUserConfig(RequestContext::background(), c).ok());
  EXPECT_EQ(c.autoDetect, 0u);
  EXPECT_EQ(read(c.pac), u"<null>");
  EXPECT_EQ(read(c.proxy), u"p:1");
  EXPECT_EQ(read(c.bypass), u"*.corp");
  configured.services->releaseString(c.proxy);
  configured.services->releaseString(c.bypass);

  // A read whose context has ended gives the context's error and nothing to
  // release.
  const RequestContext ended = RequestContext::background().withCancel();
  ended.cancel();
  UserProxyConfig late;
  const Status read = configured.services->currentUserConfig(ended, late);
  EXPECT_EQ(read.message(), ended.err().message());
  EXPECT_EQ(late.pac, nullptr);
  EXPECT_EQ(late.proxy, nullptr);
  EXPECT_EQ(late.bypass, nullptr);
}

TEST_P(ProxyResolverContract, SessionsAreDistinct) {
  Arranged a = arrange(Arrangement::kNothingConfigured);
  StatusOr<ProxySession> s1 = a.services->open(u"Tarvix", kAccessNoProxy, nullptr, nullptr, 0);
  StatusOr<ProxySession> s2 = a.services->open(u"Tarvix", kAccessNoProxy, nullptr, nullptr, 0);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_NE(*s1, nullptr);
  EXPECT_NE(*s1, *s2);
  a.services->close(*s1);
  a.services->close(*s2);
}

TEST_P(ProxyResolverContract, Answers) {
  Arranged direct = arrange(Arrangement::kAnswersDirect);
  if (!direct.skip.empty()) GTEST_SKIP() << direct.skip;
  ProxyInfo info;
  ASSERT_TRUE(evaluate(*direct.services, direct.pacUrl, info).ok());
  EXPECT_EQ(info.accessType, kAccessNoProxy);
  EXPECT_EQ(info.proxy, nullptr);
  EXPECT_EQ(info.bypass, nullptr);

  Arranged named = arrange(Arrangement::kAnswersNamed);
  if (!named.skip.empty()) GTEST_SKIP() << named.skip;
  ProxyInfo info2;
  ASSERT_TRUE(evaluate(*named.services, named.pacUrl, info2).ok());
  EXPECT_EQ(info2.accessType, kAccessNamedProxy);
  if (named.namedList.empty()) {
    std::cout << "the whole proxy list of WinHTTP's answer is not checked: not measured on "
                 "Windows (Wine keeps only the first proxy)\n";
  } else {
    EXPECT_EQ(read(info2.proxy), named.namedList);
  }
  const std::u16string list = read(info2.proxy);
  const rules::Route assigned = rules::assignedProxy(std::string(list.begin(), list.end()));
  ASSERT_TRUE(assigned.ok() && assigned.proxy() != nullptr);
  EXPECT_EQ(assigned.proxy()->text, "http://p:1");
  named.services->releaseString(info2.proxy);
  if (info2.bypass != nullptr) named.services->releaseString(info2.bypass);
}

TEST_P(ProxyResolverContract, FailuresCarryTheirCodesAndLeaveTheRecordEmpty) {
  const struct {
    const char* name;
    Arrangement setup;
    int code;
  } cases[] = {{"unfetchable", Arrangement::kUnfetchable, 12167},
               {"bad script", Arrangement::kBadScript, 12166},
               {"no detection", Arrangement::kNoDetection, 12180}};
  for (const auto& c : cases) {
    Arranged a = arrange(c.setup);
    if (!a.skip.empty()) {
      std::cout << "[ SKIPPED  ] case \"" << c.name << "\": " << a.skip << "\n";
      continue;
    }
    ProxyInfo info;
    const Status s =
        evaluate(*a.services, c.setup == Arrangement::kNoDetection ? "" : a.pacUrl, info);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << c.name << ": " << s.message();
    EXPECT_EQ(info.accessType, 0u);
    EXPECT_EQ(info.proxy, nullptr);
    EXPECT_EQ(info.bypass, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Implementations, ProxyResolverContract,
                         ::testing::Values(platformImplementation(),
                                           Implementation{"Fake", arrangeFake}),
                         [](const ::testing::TestParamInfo<Implementation>& p) {
                           return p.param.name;
                         });

}  // namespace
}  // namespace tarvix::platform
