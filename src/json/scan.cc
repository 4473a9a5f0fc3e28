#include "json/scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARVIX_JSON_SSE2 1
// 32-byte vectors for the two longest loops, chosen at run time on
// processors that have them (the build targets plain x86-64).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARVIX_JSON_AVX2 1
#endif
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

constexpr bool isStop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

size_t findStopBytewise(std::string_view s, size_t i) {
  while (i < s.size() && !isStop(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// True when one of the eight bytes of w is a quotation mark, a backslash or
// a control character; like mayHaveSpecialByte, it may also answer true for
// a word without one, never false for a word with one.
inline bool mayHaveStopByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  return ((((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) &
          kHigh) != 0;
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

size_t findStringStopPortable(std::string_view s, size_t from) {
  size_t i = from;
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (mayHaveStopByte(w)) {
      for (const size_t end = i + 8; i < end; ++i) {
        if (isStop(static_cast<unsigned char>(s[i]))) return i;
      }
      continue;  // A false alarm: the eight bytes go on the string.
    }
    i += 8;
  }
  return findStopBytewise(s, i);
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

// Byte k is 0xFF when byte k of the 16 at p ends a run of a string's bytes
// being validated.
inline __m128i stopBytes(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Flipping bit 1 turns the quotation mark (0x22) into 0x20 and keeps the
  // control characters below 0x20 and every other byte above 0x20, so one
  // unsigned "at most 0x20" (the smaller of the byte and 0x20 is the byte)
  // takes both.
  const __m128i t = _mm_xor_si128(v, _mm_set1_epi8(0x02));
  const __m128i controlOrQuote = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(0x20)), t);
  return _mm_or_si128(controlOrQuote, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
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
  // Most strings are short (member names, ids): the first 16 bytes alone.
  if (i + 16 <= s.size()) {
    const unsigned mask = specialMask(s.data() + i);
    if (mask != 0) return i + lowestBit(mask);
    i += 16;
  }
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

size_t findStringStopVector(std::string_view s, size_t from) {
  size_t i = from;
  // As in findStringSpecialVector: the first 16 bytes alone.
  if (i + 16 <= s.size()) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stopBytes(s.data() + i)));
    if (mask != 0) return i + lowestBit(mask);
    i += 16;
  }
  while (i + 64 <= s.size()) {
    const char* p = s.data() + i;
    const __m128i any = _mm_or_si128(_mm_or_si128(stopBytes(p), stopBytes(p + 16)),
                                     _mm_or_si128(stopBytes(p + 32), stopBytes(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= s.size()) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stopBytes(s.data() + i)));
    if (mask != 0) return i + lowestBit(mask);
    i += 16;
  }
  return findStopBytewise(s, i);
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

#if defined(TARVIX_JSON_AVX2)

namespace {

bool detectWide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// Set before main; until then (other units' static initialisers) the
// 16-byte loops run.
const bool kWide = detectWide();

}  // namespace

bool haveWide() { return kWide; }

// Byte k is 0xFF when byte k of the 32 at p ends a run of a string's bytes
// being validated (as stopBytes).
__attribute__((target("avx2"))) inline __m256i wideStopBytes(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i t = _mm256_xor_si256(v, _mm256_set1_epi8(0x02));
  const __m256i controlOrQuote = _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(0x20)), t);
  return _mm256_or_si256(controlOrQuote, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
}

__attribute__((target("avx2"))) size_t findStringStopWide(std::string_view s, size_t from) {
  if (!kWide) return findStringStopVector(s, from);
  size_t i = from;
  // Most strings are short: the first 16 bytes alone.
  if (i + 16 <= s.size()) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stopBytes(s.data() + i)));
    if (mask != 0) return i + lowestBit(mask);
    i += 16;
  }

  while (i + 64 <= s.size()) {
    const char* p = s.data() + i;
    const __m256i a = wideStopBytes(p);
    const __m256i b = wideStopBytes(p + 32);
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) {
      const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
                            (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b))} << 32);
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
    i += 64;
  }
  return findStringStopVector(s, i);
}

__attribute__((target("avx2"))) size_t findLineFeedWide(std::string_view s, size_t from) {
  if (!kWide) return findLineFeedVector(s, from);
  size_t i = from;
  const __m256i feed = _mm256_set1_epi8('\n');
  while (i + 64 <= s.size()) {
    const char* p = s.data() + i;
    const __m256i a =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), feed);
    const __m256i b =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), feed);
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) {
      const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
                            (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b))} << 32);
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
    i += 64;
  }
  return findLineFeedVector(s, i);
}

#else

bool haveWide() { return false; }

size_t findStringStopWide(std::string_view s, size_t from) { return findStringStopVector(s, from); }

size_t findLineFeedWide(std::string_view s, size_t from) { return findLineFeedVector(s, from); }

#endif

size_t findLineFeed(std::string_view s, size_t from) { return findLineFeedWide(s, from); }

size_t findStringStop(std::string_view s, size_t from) { return findStringStopWide(s, from); }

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

size_t findStringStopVector(std::string_view s, size_t from) {
  return findStringStopPortable(s, from);
}

size_t findStringStop(std::string_view s, size_t from) { return findStringStopPortable(s, from); }

bool haveWide() { return false; }

size_t findStringStopWide(std::string_view s, size_t from) {
  return findStringStopPortable(s, from);
}

size_t findLineFeedWide(std::string_view s, size_t from) { return findLineFeedPortable(s, from); }

#endif

size_t skipWhiteSpace(std::string_view s, size_t from) {
  // Most white space in the input is none or one byte: look at the first
  // byte before starting a vector loop.
  if (from >= s.size() || !isSpace(s[from])) return from;
  return skipWhiteSpaceVector(s, from + 1);
}

namespace {

// The scanners the validator uses, in this unit so that they inline.
#if defined(TARVIX_JSON_AVX2)
inline size_t stringStop(std::string_view s, size_t i) {
  return kWide ? findStringStopWide(s, i) : findStringStopVector(s, i);
}
#elif defined(TARVIX_JSON_SSE2)
inline size_t stringStop(std::string_view s, size_t i) { return findStringStopVector(s, i); }
#else
inline size_t stringStop(std::string_view s, size_t i) { return findStringStopPortable(s, i); }
#endif

inline size_t skipSpace(std::string_view s, size_t i) {
  if (i >= s.size() || !isSpace(s[i])) return i;
  ++i;
  if (i >= s.size() || !isSpace(s[i])) return i;
  return skipWhiteSpaceVector(s, i + 1);
}

constexpr bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The string whose opening quotation mark is at i - 1: the index past its
// closing one, or kMalformed (a control character, a bad escape, no end).
size_t skipStringAfterQuote(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (;;) {
    i = stringStop(s, i);
    if (i >= n) return kMalformed;
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\' || i + 1 >= n) return kMalformed;  // a control character, or "\" at the end
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        break;
      case 'u':
        if (i + 6 > n || !isHex(s[i + 2]) || !isHex(s[i + 3]) || !isHex(s[i + 4]) ||
            !isHex(s[i + 5])) {
          return kMalformed;
        }
        i += 6;
        break;
      default:
        return kMalformed;
    }
  }
}

// The number at i (which holds "-" or a digit) under the JSON grammar.
size_t skipNumber(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (s[i] == '-') ++i;
  if (i >= n) return kMalformed;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return kMalformed;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) return kMalformed;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return kMalformed;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i;
}

// A member name and its ":" (after white space).
size_t skipMemberName(std::string_view s, size_t i) {
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '"') return kMalformed;
  i = skipStringAfterQuote(s, i + 1);
  if (i == kMalformed) return kMalformed;
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != ':') return kMalformed;
  return i + 1;
}

}  // namespace

size_t skipValue(std::string_view s, size_t from) {
  constexpr size_t kMaxDepth = 10000;  // json::Reader::kMaxDepth
  // Bit d set when the container entered at depth d is an object.
  uint64_t objects[(kMaxDepth + 63) / 64];
  size_t depth = 0;
  const size_t n = s.size();
  size_t i = from;
  for (;;) {
    // One value.
    i = skipSpace(s, i);
    if (i >= n) return kMalformed;
    switch (s[i]) {
      case '{':
      case '[': {
        const bool object = s[i] == '{';
        i = skipSpace(s, i + 1);
        if (i < n && s[i] == (object ? '}' : ']')) {
          ++i;
          break;
        }
        if (depth >= kMaxDepth) return kMalformed;
        const uint64_t bit = uint64_t{1} << (depth % 64);
        if (object) {
          objects[depth / 64] |= bit;
        } else {
          objects[depth / 64] &= ~bit;
        }
        ++depth;
        if (object && (i = skipMemberName(s, i)) == kMalformed) return kMalformed;
        continue;
      }
      case '"':
        i = skipStringAfterQuote(s, i + 1);
        if (i == kMalformed) return kMalformed;
        break;
      case 't':
        if (s.substr(i, 4) != "true") return kMalformed;
        i += 4;
        break;
      case 'f':
        if (s.substr(i, 5) != "false") return kMalformed;
        i += 5;
        break;
      case 'n':
        if (s.substr(i, 4) != "null") return kMalformed;
        i += 4;
        break;
      default:
        if (s[i] != '-' && !isDigit(s[i])) return kMalformed;
        i = skipNumber(s, i);
        if (i == kMalformed) return kMalformed;
        break;
    }
    // After a value: close finished containers or move to the next one.
    for (;;) {
      if (depth == 0) return i;
      i = skipSpace(s, i);
      if (i >= n) return kMalformed;
      const bool object = (objects[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
      const char c = s[i];
      if (c == ',') {
        ++i;
        if (object && (i = skipMemberName(s, i)) == kMalformed) return kMalformed;
        break;
      }
      if (c != (object ? '}' : ']')) return kMalformed;
      ++i;
      --depth;
    }
  }
}

}  // namespace tarvix::json::scan
