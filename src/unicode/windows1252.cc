#include "unicode/windows1252.h"

#include "unicode/utf8.h"

namespace tarvix::unicode {

namespace {

// The characters of bytes 0x80 to 0x9F; the others are their own code point.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char32_t windows1252Char(unsigned char c) {
  return c >= 0x80 && c <= 0x9F ? char32_t(kHighControls[c - 0x80]) : char32_t(c);
}

}  // namespace

std::string windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char b : bytes) appendUtf8(out, windows1252Char(static_cast<unsigned char>(b)));
  return out;
}

std::string utf8OrWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t copied = 0;  // bytes[copied, i) are valid UTF-8 not yet in out
  for (size_t i = 0; i < bytes.size();) {
    const size_t n =
        static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : validSequenceLength(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(copied, i - copied));
    appendUtf8(out, windows1252Char(static_cast<unsigned char>(bytes[i])));
    copied = ++i;
  }
  out.append(bytes.substr(copied));
  return out;
}

}  // namespace tarvix::unicode
