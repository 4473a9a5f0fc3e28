#include "host/run.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

TEST(CallerOrigin, PatternAndTrailingSlash) {
  struct Case {
    std::string_view origin;
    bool valid;
    std::string_view app;
  };
  static const Case kCases[] = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", true,
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", true,
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop//", false,
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      {"chrome-extension://Abcdefghijklmnopabcdefghijklmnop/", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmno/", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnopa", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop\n", false, ""},
      {"CHROME-EXTENSION://abcdefghijklmnopabcdefghijklmnop/", false, ""},
      {"--initialize-device-id", false, ""},
      {"", false, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(isCallerOrigin(c.origin), c.valid) << c.origin;
    if (!c.app.empty()) {
      EXPECT_EQ(appOrigin(c.origin), c.app) << c.origin;
    }
  }
  EXPECT_EQ(appOrigin("x"), "x");
  EXPECT_EQ(appOrigin(""), "");
  EXPECT_EQ(appOrigin("/"), "");
}

}  // namespace
}  // namespace tarvix
