#include "json/scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARVIX_JSON_SSE2 1
#endif

namespace tarvix::json::scan {

namespace {

constexpr bool isSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when one of the eight bytes of w is a quotation mark, a backslash, a
// control character or above 0x7F. May also answer true for a word without
// one (the caller then looks byte by byte), never false for a word with one.
inline bool mayHaveSpecialByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  return ((((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w) &
          kHigh) != 0;
}

size_t findSpecialBytewise(std::string_view s, size_t i) {
  while (i < s.size() && !isSpecial(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

size_t skipSpaceBytewise(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

size_t findLineFeedBytewise(std::string_view s, size_t i) {
  while (i < s.size() && s[i] != '\n') ++i;
  return i;
}

// True when one of the eight bytes of w is a line feed (exact: no false
// alarms for a zero-byte test on w ^ 0x0A..0A).
inline bool hasLineFeed(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = w ^ (kOnes * '\n');
  return ~(((x & kLow) + kLow) | x | kLow) != 0;
}

}  // namespace

size_t findStringSpecialPortable(std::string_view s, size_t from) {
  size_t i = from;
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (mayHaveSpecialByte(w)) {
      for (const size_t end = i + 8; i < end; ++i) {
        if (isSpecial(static_cast<unsigned char>(s[i]))) return i;
      }
      continue;  // A false alarm: the eight bytes are plain.
    }
    i += 8;
  }
  return findSpecialBytewise(s, i);
}

size_t skipWhiteSpacePortable(std::string_view s, size_t from) {
  return skipSpaceBytewise(s, from);
}

size_t findLineFeedPortable(std::string_view s, size_t from) {
  size_t i = from;
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (hasLineFeed(w)) break;
    i += 8;
  }
  return findLineFeedBytewise(s, i);
}

#if defined(TARVIX_JSON_SSE2)

bool haveVector() { return true; }

namespace {

// Byte k is 0xFF when byte k of the 16 at p is special, else 0.
inline __m128i specialBytes(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed comparison: bytes above 0x7F are negative, so "below 0x20"
  // takes the control characters and the bytes above 0x7F at once.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_or_si128(low, _mm_or_si128(quote, slash));
}

// Bit k set when byte k of the 16 at p is special.
inline unsigned specialMask(const char* p) {
  return static_cast<unsigned>(_mm_movemask_epi8(specialBytes(p)));
}

// Bit k set when byte k of the 16 at p is not white space.
inline unsigned nonSpaceMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i space = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  return ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu;
}

inline size_t lowestBit(unsigned mask) { return static_cast<size_t>(std::countr_zero(mask)); }

}  // namespace

size_t findStringSpecialVector(std::string_view s, size_t from) {
  size_t i = from;
  // Long runs of plain bytes 64 at a time; the 16-byte loop below finds
  // where a run ends.
  while (i + 64 <= s.size()) {
    const char* p = s.data() + i;
    const __m128i any = _mm_or_si128(_mm_or_si128(specialBytes(p), specialBytes(p + 16)),
                                     _mm_or_si128(specialBytes(p + 32), specialBytes(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= s.size()) {
    const unsigned mask = specialMask(s.data() + i);
    if (mask != 0) return i + lowestBit(mask);
    i += 16;
  }
  return findSpecialBytewise(s, i);
}

size_t skipWhiteSpaceVector(std::string_view s, size_t from) {
  size_t i = from;
  while (i + 16 <= s.size()) {
    const unsigned mask = nonSpaceMask(s.data() + i);
    if (mask != 0) return i + lowestBit(mask);
    i += 16;
  }
  return skipSpaceBytewise(s, i);
}

size_t findLineFeedVector(std::string_view s, size_t from) {
  size_t i = from;
  const __m128i feed = _mm_set1_epi8('\n');
  auto feeds = [&](const char* p) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), feed);
  };
  while (i + 64 <= s.size()) {
    const char* p = s.data() + i;
    const __m128i any = _mm_or_si128(_mm_or_si128(feeds(p), feeds(p + 16)),
                                     _mm_or_si128(feeds(p + 32), feeds(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= s.size()) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(feeds(s.data() + i)));
    if (mask != 0) return i + lowestBit(mask);
    i += 16;
  }
  return findLineFeedBytewise(s, i);
}

size_t findStringSpecial(std::string_view s, size_t from) {
  return findStringSpecialVector(s, from);
}

size_t findLineFeed(std::string_view s, size_t from) { return findLineFeedVector(s, from); }

#else

bool haveVector() { return false; }

size_t findStringSpecialVector(std::string_view s, size_t from) {
  return findStringSpecialPortable(s, from);
}

size_t skipWhiteSpaceVector(std::string_view s, size_t from) {
  return skipWhiteSpacePortable(s, from);
}

size_t findLineFeedVector(std::string_view s, size_t from) { return findLineFeedPortable(s, from); }

size_t findStringSpecial(std::string_view s, size_t from) {
  return findStringSpecialPortable(s, from);
}

size_t findLineFeed(std::string_view s, size_t from) { return findLineFeedPortable(s, from); }

#endif

size_t skipWhiteSpace(std::string_view s, size_t from) {
  // Most white space in the input is none or one byte: look at the first
  // byte before starting a vector loop.
  if (from >= s.size() || !isSpace(s[from])) return from;
  return skipWhiteSpaceVector(s, from + 1);
}

}  // namespace tarvix::json::scan
