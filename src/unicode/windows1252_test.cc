/*
 * Checks the Windows-1252 decoding in two ways. A table of byte strings covers the mixed reading,
 * where valid UTF-8 is kept and other bytes are taken from the code page. Outside Windows, each of
 * the 256 byte values is also converted alone and compared with iconv.
 */
#include "unicode/windows1252.h"

#include <gtest/gtest.h>

#include <string>

#if !defined(_WIN32)
#include <iconv.h>
#endif

namespace tarvix::unicode {
namespace {

TEST(Windows1252, DecodesScriptsThatAreNotUtf8) {
  static const struct {
    const char* label;
    // A std::string rather than a pointer, so that the row with a NUL can carry its full length.
    std::string bytes;
    std::string want;
  } kCases[] = {
      {"ASCII is UTF-8", "return 'DIRECT';", "return 'DIRECT';"},
      {"valid UTF-8 is kept", "// caf\xC3\xA9 \xE2\x82\xAC", "// caf\xC3\xA9 \xE2\x82\xAC"},
      {"a Latin-1 comment", "// caf\xE9\nx", "// caf\xC3\xA9\nx"},
      // Valid UTF-8 stays UTF-8 beside a byte of the code page.
      {"mixed", "\xC3\xA9 \xE9 \xE2\x82\xAC\x80", "\xC3\xA9 \xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC"},
      {"the code page's own characters", "\x80\x8A\x93\x94\x99\x9F",
       "\xE2\x82\xAC\xC5\xA0\xE2\x80\x9C\xE2\x80\x9D\xE2\x84\xA2\xC5\xB8"},
      {"undefined bytes as in Latin-1", "\x81\x8D\x8F\x90\x9D",
       "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"a cut UTF-8 sequence", "a\xE2\x82", "a\xC3\xA2\xE2\x80\x9A"},
      {"a NUL byte is kept", std::string("a\0\xFF", 3), std::string("a\0\xC3\xBF", 4)},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(utf8OrWindows1252(c.bytes), c.want) << c.label;
}

#if !defined(_WIN32)
// Every byte against the C library's own table of the code page, which
// refuses the five undefined bytes.
TEST(Windows1252, AgreesWithTheSystemTable) {
  const iconv_t cd = iconv_open("UTF-8", "WINDOWS-1252");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int undefined = 0;
  for (int b = 0; b < 256; ++b) {
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* inp = in;
    char* outp = out;
    size_t inLeft = 1, outLeft = sizeof out;
    // Null buffers reset the descriptor, so a refused byte leaves no state for the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string want;
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1)) {
      ++undefined;  // read as in Latin-1
      // Two-byte UTF-8 form of the byte's own number: 0x81 gives C2 81.
      want = {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
    } else {
      // iconv lowers outLeft by what it writes, so the difference is the length of the result.
      want.assign(out, sizeof out - outLeft);
    }
    EXPECT_EQ(windows1252ToUtf8(std::string(1, static_cast<char>(b))), want) << b;
  }
  iconv_close(cd);
  // Keeps the fallback above from hiding other iconv failures: one more refused byte would make
  // the count 6.
  EXPECT_EQ(undefined, 5);
}
#endif

}  // namespace
}  // namespace tarvix::unicode
