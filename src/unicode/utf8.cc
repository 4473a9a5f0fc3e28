/*
 * Converts between UTF-8 bytes and code points. Decoding and counting both rest on
 * validSequenceLength, so they agree on what is valid, and the caller's index is the only state
 * carried from one code point to the next. Encoding is separate and does not check its argument.
 */
#include "unicode/utf8.h"

namespace tarvix::unicode {

size_t validSequenceLength(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return 1;
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so they fall through to 0 like a stray continuation
  // byte. The length is tested first to keep cont from reading past the end.
  if (c0 >= 0xC2 && c0 <= 0xDF) return (left >= 2 && cont(1)) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    // E0 9F BF would give 0x7FF, which fits two bytes; ED A0 80 would give 0xD800.
    const unsigned char c1 = b(i + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c0 == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c0 == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

char32_t decodeUtf8(std::string_view s, size_t& i) {
  const size_t n = validSequenceLength(s, i);
  const auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  char32_t c;
  switch (n) {
    case 1:
      c = b(0);
      break;
    case 2:
      c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    case 4:
      c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
    // Stepping one byte keeps callers' loops moving and lets the next byte start a sequence of its
    // own.
    default:
      i += 1;
      return kReplacement;
  }
  i += n;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t codePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    decodeUtf8(s, i);
    ++count;
  }
  return count;
}

}  // namespace tarvix::unicode
