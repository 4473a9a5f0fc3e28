#include "base/uuid.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

TEST(UuidText, MatchesWholeLowerCaseText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  static const Case kCases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},   // upper case
      {"0f8fad5b-d9cb-469f-a165-70867728950E", false},   // one upper-case digit
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},    // 35 characters
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},  // 37 characters
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},   // hyphen misplaced
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},   // letter after f
      {"0f8fad5b-d9cb-469f-a165-70867728950\n", false},
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
      {"", false},
      {std::string_view("0f8fad5b-d9cb-469f-a165-7086772895\0e", 36), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(isUuidText(c.text), c.valid) << c.text;
  }
}

TEST(UuidText, FormatRoundTrips) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 17 + 3);
  const std::string text = formatUuid(bytes);
  EXPECT_EQ(text, "03142536-4758-697a-8b9c-adbecfe0f102");
  EXPECT_TRUE(isUuidText(text));
}

}  // namespace
}  // namespace tarvix
