#include "route/platform_strings.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_proxy_resolver.h"

namespace tarvix::route {
namespace {

TEST(Utf16String, DecodesUpToTheFirstNulWithReplacementForLoneSurrogates) {
  static const struct {
    std::u16string units;  // without the terminating NUL
    const char* utf8;
  } kCases[] = {
      {u"", ""},
      {u"proxy:8080", "proxy:8080"},
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},  // a pair
      {{u'a', 0xD83D, u'b'},
       "a\xef\xbf\xbd"
       "b"},                                           // lone high
      {{u'a', 0xDE00}, "a\xef\xbf\xbd"},               // lone low
      {{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed pair
      {{u'x', 0xD83D}, "x\xef\xbf\xbd"},               // high at the end
      {{u'a', 0, u'b'}, "a"},                          // stops at NUL
  };
  for (const auto& c : kCases) {
    std::u16string z = c.units;
    z.push_back(0);
    EXPECT_EQ(utf16String(z.c_str()), c.utf8) << "case " << (&c - kCases);
  }
  EXPECT_EQ(utf16String(nullptr), "");
}

TEST(Utf16String, ReadsAtMost32768Units) {
  std::u16string longer(40000, u'a');
  EXPECT_EQ(utf16String(longer.c_str()), std::string(32768, 'a'));
  std::u16string exact(32768, u'b');
  EXPECT_EQ(utf16String(exact.c_str()), std::string(32768, 'b'));
  // A pair split by the cut: its first half is alone within the limit.
  std::u16string split(32767, u'c');
  split += {0xD83D, 0xDE00};
  EXPECT_EQ(utf16String(split.c_str()), std::string(32767, 'c') + "\xef\xbf\xbd");
  // Nothing past the limit is read: the unit after it is not a NUL here, and
  // the buffer ends there (ASan would see a read past it).
  auto* unterminated = new char16_t[32768];
  std::fill(unterminated, unterminated + 32768, u'd');
  EXPECT_EQ(utf16String(unterminated).size(), 32768u);
  delete[] unterminated;
}

TEST(ToUtf16, RoundTripsAndRefusesNul) {
  StatusOr<std::u16string> s = toUtf16("https://Intranet:8443/\xf0\x9f\x98\x80");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(utf16String(s->c_str()), "https://Intranet:8443/\xf0\x9f\x98\x80");
  StatusOr<std::u16string> nul = toUtf16(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.status().message(), "text holds a NUL character");
}

TEST(FreeStrings, ReleasesEachNonNullStringOnce) {
  platform::FakeProxyResolver fake;
  fake.setConfig({Status(), 0, u"a", std::nullopt, u"c"});
  platform::UserProxyConfig config;
  ASSERT_TRUE(fake.currentUserConfig(RequestContext::background(), config).ok());
  EXPECT_EQ(fake.stringsOut(), 2u);
  freeStrings(fake, {config.pac, config.proxy, config.bypass});
  EXPECT_EQ(fake.stringsOut(), 0u);
  EXPECT_TRUE(fake.misuse().empty());
}

}  // namespace
}  // namespace tarvix::route
