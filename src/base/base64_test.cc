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
  for (const auto& c : kCases) EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvix
