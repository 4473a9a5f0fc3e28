#include "platform/posix/linux_proxy_config.h"

#include <gtest/gtest.h>

#include <map>

namespace tarvix::platform {
namespace {

TEST(LinuxProxyConfig, BypassEntriesTranslateToRuleForms) {
  static const struct {
    std::vector<std::string> entries;
    bool fromNoProxy;
    const char* rules;
  } kCases[] = {
      {{"localhost", "127.0.0.1", "::1"}, true, "localhost;*.localhost;127.0.0.1"},
      {{"localhost", "127.0.0.0/8", "::1"}, false, "localhost;localhost;127.0.0.1"},
      {{"*"}, true, "*"},
      {{".corp.example"}, true, "*.corp.example"},
      {{"*.corp.example"}, false, "*.corp.example"},
      {{"corp.example"}, true, "corp.example;*.corp.example"},
      {{"corp.example"}, false, "corp.example"},
      {{"127.1.0.0/16", "127.0.0.1/32"}, true, "localhost;127.0.0.1;localhost;127.0.0.1"},
      {{"[::1]", "::1/128", "0:0:0:0:0:0:0:1/128"}, true, ""},
      {{"::1/64"}, true, "::1/64"},
      {{"10.0.0.0/8"}, true, "10.0.0.0/8"},
      {{"<local>"}, true, "<local>"},
      {{"10.1.2.3"}, true, "10.1.2.3"},
      {{"host:8080"}, true, "host:8080"},
      {{"fe80::1"}, true, "fe80::1"},
      {{"a*b.example"}, true, "a*b.example"},
      {{}, true, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(translateBypassEntries(c.entries, c.fromNoProxy), c.rules)
        << testing::PrintToString(c.entries);
  }
}

TEST(LinuxProxyConfig, EnvironmentConvention) {
  using Env = std::map<std::string, std::string>;
  static const struct {
    Env env;
    bool autoDetect;
    const char* pac;
    const char* proxy;
    const char* bypass;
  } kCases[] = {
      {{}, false, "", "", ""},
      {{{"auto_proxy", ""}}, true, "", "", ""},
      {{{"auto_proxy", "http://pac/p.pac"}}, false, "http://pac/p.pac", "", ""},
      {{{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "q:2"}, {"all_proxy", "r:3"}},
       false,
       "",
       "http://p:1",
       ""},
      {{{"HTTPS_PROXY", "q:2"}, {"all_proxy", "r:3"}}, false, "", "q:2", ""},
      {{{"all_proxy", "r:3"}, {"ALL_PROXY", "s:4"}}, false, "", "r:3", ""},
      {{{"ALL_PROXY", "s:4"}}, false, "", "s:4", ""},
      {{{"https_proxy", ""}, {"all_proxy", "r:3"}}, false, "", "", ""},  // set counts
      {{{"no_proxy", "localhost,127.0.0.1,::1"}, {"NO_PROXY", "x"}},
       false,
       "",
       "",
       "localhost;*.localhost;127.0.0.1"},
      {{{"NO_PROXY", ".corp.example; a.b ,,\tc"}}, false, "", "", "*.corp.example;a.b;*.a.b;\tc"},
  };
  for (const auto& c : kCases) {
    const LinuxProxyConfig got = configFromEnvironment([&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    const std::string label = testing::PrintToString(c.env);
    EXPECT_EQ(got.autoDetect, c.autoDetect) << label;
    EXPECT_EQ(got.pac, c.pac) << label;
    EXPECT_EQ(got.proxy, c.proxy) << label;
    EXPECT_EQ(got.bypass, c.bypass) << label;
  }
}

TEST(LinuxProxyConfig, DesktopSettings) {
  pac::DesktopReply manual{
      true,        "manual", "http://ignored/",
      "127.0.0.1", 3128,     {"localhost", "127.0.0.0/8", "::1", "corp.example"}};
  LinuxProxyConfig c = configFromDesktop(manual);
  EXPECT_FALSE(c.autoDetect);
  EXPECT_EQ(c.pac, "");
  EXPECT_EQ(c.proxy, "127.0.0.1:3128");
  EXPECT_EQ(c.bypass, "localhost;localhost;127.0.0.1;corp.example");

  manual.httpsHost = "";
  EXPECT_EQ(configFromDesktop(manual).proxy, "");

  c = configFromDesktop({true, "auto", "", "h", 1, {"x"}});
  EXPECT_TRUE(c.autoDetect);
  EXPECT_EQ(c.proxy, "");
  EXPECT_EQ(c.bypass, "");
  c = configFromDesktop({true, "auto", "http://pac/p.pac", "", 0, {}});
  EXPECT_FALSE(c.autoDetect);
  EXPECT_EQ(c.pac, "http://pac/p.pac");
  c = configFromDesktop({true, "none", "http://pac/p.pac", "h", 1, {"x"}});
  EXPECT_FALSE(c.autoDetect);
  EXPECT_EQ(c.pac + c.proxy + c.bypass, "");
}

TEST(LinuxProxyConfig, GnomeFamilyDesktops) {
  for (const char* yes : {"GNOME", "ubuntu:GNOME", "Unity", "Pantheon", "X-Cinnamon:Cinnamon",
                          "Budgie:GNOME", "Deepin"}) {
    EXPECT_TRUE(isGnomeFamilyDesktop(yes)) << yes;
  }
  for (const char* no : {"", "KDE", "gnome", "GNOME-Flashback-X", "XFCE", "LXQt:"}) {
    EXPECT_FALSE(isGnomeFamilyDesktop(no)) << no;
  }
}

}  // namespace
}  // namespace tarvix::platform
