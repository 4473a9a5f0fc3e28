// Unicode properties used by the text rules: white space (the White_Space
// property), simple lower-case mapping and simple case folding. The tables
// are generated from the Unicode Character Database (tools/gen_unicode_tables.py),
// so every platform gives the same answers.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "unicode/utf8.h"

namespace tarvix::unicode {

// True for code points with the White_Space property.
bool isWhiteSpace(char32_t c);
// Simple lower-case mapping (UnicodeData.txt field 13); c itself when none.
char32_t toLower(char32_t c);
// Simple case folding (CaseFolding.txt statuses C and S); c itself when none.
char32_t simpleFold(char32_t c);

// Lower-cases UTF-8 text code point by code point; invalid bytes become U+FFFD.
std::string toLowerUtf8(std::string_view s);
// True when a and b have the same length in code points and every pair of
// code points has the same simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Trims White_Space code points from both ends.
std::string_view trimWhiteSpace(std::string_view s);

}  // namespace tarvix::unicode
