#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix::unicode {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(Unicode, WhiteSpace) {
  struct Case {
    char32_t c;
    bool white;
  };
  static const Case kCases[] = {
      {U' ', true},    {U'\t', true},   {U'\n', true},   {0x0B, true},      {0x0C, true},
      {U'\r', true},   {0x85, true},    {0xA0, true},    {0x1680, true},    {0x2000, true},
      {0x200A, true},  {0x2028, true},  {0x2029, true},  {0x202F, true},    {0x205F, true},
      {0x3000, true},  {0x08, false},   {0x0E, false},   {0x1F, false},     {U'a', false},
      {0x84, false},   {0x86, false},   {0x180E, false}, {0x200B, false},   {0x200E, false},
      {0xFEFF, false}, {0x2027, false}, {0x202A, false}, {0x10FFFF, false}, {0, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(isWhiteSpace(c.c), c.white) << hex(c.c);
  }
}

TEST(Unicode, LowerAndFold) {
  struct Case {
    char32_t c;
    char32_t lower;
    char32_t fold;
  };
  static const Case kCases[] = {
      {U'A', U'a', U'a'},
      {U'Z', U'z', U'z'},
      {U'a', U'a', U'a'},
      {U'@', U'@', U'@'},
      {U'[', U'[', U'['},
      {0xC0, 0xE0, 0xE0},     // A with grave
      {0xD7, 0xD7, 0xD7},     // multiplication sign, inside a cased block
      {0xDF, 0xDF, 0xDF},     // sharp s: full folding only
      {0x100, 0x101, 0x101},  // alternating pairs
      {0x101, 0x101, 0x101},
      {0x12E, 0x12F, 0x12F},
      {0x130, U'i', 0x130},      // capital I with dot: lower-case maps, simple folding does not
      {0x17F, 0x17F, U's'},      // long s folds with s
      {0x212A, U'k', U'k'},      // Kelvin sign
      {0x212B, 0xE5, 0xE5},      // Angstrom sign
      {0x3A3, 0x3C3, 0x3C3},     // capital sigma
      {0x3C2, 0x3C2, 0x3C3},     // final sigma folds with sigma
      {0x1E9E, 0xDF, 0xDF},      // capital sharp s
      {0x13A0, 0xAB70, 0x13A0},  // Cherokee: folds to the capital
      {0xAB70, 0xAB70, 0x13A0},
      {0x10400, 0x10428, 0x10428},  // Deseret, four-byte form
      {0x1E921, 0x1E943, 0x1E943},  // Adlam, last block with cases
      {0x10FFFF, 0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(toLower(c.c), c.lower) << hex(c.c);
    EXPECT_EQ(simpleFold(c.c), c.fold) << hex(c.c);
  }
}

TEST(Unicode, Utf8Texts) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view trimmed;
  };
  static const Case kCases[] = {
      {"", "", ""},
      {"ABC def", "abc def", "ABC def"},
      {" \t\r\n", " \t\r\n", ""},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},            // NBSP, ideographic space
      {"\xC2\x85 A B \xE2\x80\xA8", "\xC2\x85 a b \xE2\x80\xA8", "A B"},  // NEL, line separator
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},                              // Kelvin sign
      {"\xC3\x84RGER", "\xC3\xA4rger", "\xC3\x84RGER"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b",
       "A\xFF"
       "B"},  // invalid byte
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                               // zero-width space stays
      {" \xC3", " \xEF\xBF\xBD", "\xC3"},  // cut sequence
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(toLowerUtf8(c.in), c.lower) << c.in;
    EXPECT_EQ(trimWhiteSpace(c.in), c.trimmed) << c.in;
  }
}

TEST(Unicode, EqualFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  static const Case kCases[] = {
      {"", "", true},
      {"HTTPS", "https", true},
      {"Https", "hTTPs", true},
      {"https", "http", false},
      {"http", "https", false},
      {"\xE2\x84\xAA", "k", true},  // Kelvin sign and k
      {"\xE2\x84\xAA", "K", true},
      {"\xC5\xBF", "S", true},  // long s and S
      {"pro\xC5\xBFy", "PROSY", true},
      {"\xCF\x82", "\xCE\xA3", true},          // final sigma and capital sigma
      {"\xC3\x9F", "ss", false},               // full folding is not used
      {"\xC4\xB0", "i", false},                // capital I with dot
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},  // Cherokee
      {"a\xFF", "A\xFF", true},                // the same invalid byte
      {"a\xFF", "a\xFE", false},               // different invalid bytes
      {"\xFF", "\xEF\xBF\xBD", false},         // invalid byte and U+FFFD
      {"k", "k\xCC\x81", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// Compares every code point with the Unicode Character Database, when the
// data files are installed (Debian's unicode-data).
constexpr const char* kDataDir = "/usr/share/unicode";

std::vector<std::vector<std::string>> readFields(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(std::string(kDataDir) + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ';')) {
      const size_t b = field.find_first_not_of(' ');
      const size_t e = field.find_last_not_of(' ');
      fields.push_back(b == std::string::npos ? "" : field.substr(b, e - b + 1));
    }
    rows.push_back(fields);
  }
  return rows;
}

TEST(Unicode, AgreesWithCharacterDatabase) {
  if (!std::ifstream(std::string(kDataDir) + "/UnicodeData.txt")) {
    GTEST_SKIP() << "no Unicode data files in " << kDataDir;
  }
  // Expected values indexed by code point: identity unless the data says otherwise.
  constexpr char32_t kCodePoints = 0x110000;
  std::vector<char32_t> lower(kCodePoints);
  std::vector<char32_t> fold(kCodePoints);
  std::vector<bool> white(kCodePoints);
  for (char32_t c = 0; c < kCodePoints; ++c) lower[c] = fold[c] = c;
  size_t lowerCount = 0;
  for (const auto& f : readFields("UnicodeData.txt")) {
    ASSERT_GE(f.size(), 14u);
    if (f[13].empty()) continue;
    lower[std::stoul(f[0], nullptr, 16)] = std::stoul(f[13], nullptr, 16);
    ++lowerCount;
  }
  size_t foldCount = 0;
  for (const auto& f : readFields("CaseFolding.txt")) {
    ASSERT_GE(f.size(), 3u);
    if (f[1] != "C" && f[1] != "S") continue;
    fold[std::stoul(f[0], nullptr, 16)] = std::stoul(f[2], nullptr, 16);
    ++foldCount;
  }
  size_t whiteCount = 0;
  for (const auto& f : readFields("PropList.txt")) {
    if (f.size() < 2 || f[1] != "White_Space") continue;
    const size_t dots = f[0].find("..");
    const char32_t lo = std::stoul(f[0].substr(0, dots), nullptr, 16);
    const char32_t hi =
        dots == std::string::npos ? lo : std::stoul(f[0].substr(dots + 2), nullptr, 16);
    for (char32_t c = lo; c <= hi; ++c, ++whiteCount) white[c] = true;
  }
  ASSERT_GT(lowerCount, 1000u);
  ASSERT_GT(foldCount, 1000u);
  ASSERT_EQ(whiteCount, 25u);

  int failures = 0;
  for (char32_t c = 0; c < kCodePoints && failures < 20; ++c) {
    if (toLower(c) != lower[c] || simpleFold(c) != fold[c] || isWhiteSpace(c) != white[c]) {
      ++failures;
      ADD_FAILURE() << hex(c) << ": lower " << hex(toLower(c)) << " want " << hex(lower[c])
                    << ", fold " << hex(simpleFold(c)) << " want " << hex(fold[c]) << ", white "
                    << isWhiteSpace(c) << " want " << white[c];
    }
  }
}

}  // namespace
}  // namespace tarvix::unicode
