#include "base/base64.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

TEST(Base64, Rfc4648VectorsAndEveryByte) {
  static const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
    std::string back;
    EXPECT_TRUE(base64Decode(c.out, back)) << c.out;
    EXPECT_EQ(back, c.in) << c.out;
  }
  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= every.size(); n += 37) {
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(every.substr(0, n)), back)) << n;
    EXPECT_EQ(back, every.substr(0, n)) << n;
  }
}

TEST(Base64, DecodeRefusesWhatTheEncoderNeverWrites) {
  static const std::string_view kCases[] = {
      "Zg",          // padding missing
      "Zg=",         // length not a multiple of 4
      "Zg==Zg==",    // text after the padding
      "Z===",        // three padding characters
      "Zm9v\n",      // a line break
      "Zm9v\nYmFy",  // a line break inside
      "Zh==",        // unused bits not zero
      "Zm9=",        // unused bits not zero
      "Zm-_",        // the URL-safe alphabet
      "=Zm9",        // padding first
  };
  for (const std::string_view text : kCases) {
    std::string out;
    EXPECT_FALSE(base64Decode(text, out)) << text;
  }
}

}  // namespace
}  // namespace tarvix
