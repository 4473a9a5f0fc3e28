// UTF-8 decoding shared by the JSON reader and the text rules.
//
// A byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid) decodes as U+FFFD and
// advances by exactly one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvix::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i past it.
// REQUIRES: i < s.size().
char32_t decodeUtf8(std::string_view s, size_t& i);

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one. REQUIRES: i < s.size().
size_t validSequenceLength(std::string_view s, size_t i);

// Appends the UTF-8 form of `c` (a Unicode scalar value) to `out`.
void appendUtf8(std::string& out, char32_t c);

// Number of code points in `s`; each invalid byte counts as one.
size_t codePointCount(std::string_view s);

}  // namespace tarvix::unicode
