#include "wire/frame_length.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// The bytes are written out by hand, so that the codec is checked against
// the wire rather than against itself.
static_assert(decodeFrameLength("\x04\x03\x02\x01") == 0x01020304u);

TEST(FrameLength, LeastSignificantByteFirst) {
  struct Case {
    uint32_t n;
    std::string bytes;
  };
  const Case kCases[] = {
      {0, std::string("\x00\x00\x00\x00", 4)},
      {2, std::string("\x02\x00\x00\x00", 4)},
      {0x01020304u, std::string("\x04\x03\x02\x01", 4)},
      {819200, std::string("\x00\x80\x0c\x00", 4)},
      // Bytes with the high bit set, which a signed char would spread.
      {0x80FF7F01u, std::string("\x01\x7f\xff\x80", 4)},
      {0xFFFFFFFFu, std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(frameLength(c.n), c.bytes) << c.n;
    EXPECT_EQ(decodeFrameLength(c.bytes.data()), c.n) << c.n;
  }
}

TEST(FrameLength, FramedPutsTheLengthBeforeTheBody) {
  EXPECT_EQ(framed("{}"), std::string("\x02\x00\x00\x00{}", 6));
  EXPECT_EQ(framed(""), std::string(4, '\0'));
  const std::string big(70000, 'x');  // 0x11170
  EXPECT_EQ(framed(big).substr(0, 4), std::string("\x70\x11\x01\x00", 4));
  EXPECT_EQ(framed(big).substr(4), big);
}

}  // namespace
}  // namespace tarvix
