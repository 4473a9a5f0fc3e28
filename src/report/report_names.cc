#include "report/report_names.h"

#include <vector>

#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace tarvix::report {
namespace {

// Decodes and case-folds every code point of `s`.
std::vector<char32_t> foldedCodePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(unicode::simpleFold(unicode::decodeUtf8(s, i)));
  return out;
}

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
// After folding, every letter that matches [a-z] without regard to case is a
// lower-case ASCII letter (the Kelvin sign folds to k, the long s to s).
bool isFoldedAlnum(char32_t c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z'); }

bool foldedEquals(const std::vector<char32_t>& s, size_t at, std::string_view ascii) {
  if (at + ascii.size() > s.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    if (s[at + i] != static_cast<char32_t>(ascii[i])) return false;
  }
  return true;
}

constexpr std::string_view kExtension = ".jsonl";  // Folded form.

// "." 8 digits "t" 15 digits "z" ".jsonl", folded: what follows the base in
// a rotated report's name.
constexpr size_t kRotatedSuffix = 1 + 8 + 1 + 15 + 1 + 6;

// Whether s, from position i to its end, is exactly that suffix.
bool isRotatedSuffix(const std::vector<char32_t>& s, size_t i) {
  if (s.size() - i != kRotatedSuffix) return false;
  if (s[i++] != '.') return false;
  for (size_t n = 0; n < 8; ++n) {
    if (!isAsciiDigit(s[i++])) return false;
  }
  if (s[i++] != 't') return false;
  for (size_t n = 0; n < 15; ++n) {
    if (!isAsciiDigit(s[i++])) return false;
  }
  if (s[i++] != 'z') return false;
  return foldedEquals(s, i, kExtension);
}

bool isReservedName(const std::vector<char32_t>& s) {
  static constexpr std::string_view kThreeLetter[] = {"con", "prn", "aux", "nul"};
  size_t length = 0;
  for (std::string_view word : kThreeLetter) {
    if (foldedEquals(s, 0, word)) length = 3;
  }
  if ((foldedEquals(s, 0, "com") || foldedEquals(s, 0, "lpt")) && s.size() > 3 && s[3] >= '1' &&
      s[3] <= '9') {
    length = 4;
  }
  if (length == 0) return false;
  return s.size() == length || s[length] == '.';
}

}  // namespace

bool validReportFilename(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  const std::vector<char32_t> s = foldedCodePoints(name);
  if (s.size() < 1 + kExtension.size() || s.size() > 64 + kExtension.size()) return false;
  if (!isFoldedAlnum(s[0])) return false;
  const size_t stem = s.size() - kExtension.size();
  for (size_t i = 1; i < stem; ++i) {
    if (!isFoldedAlnum(s[i]) && s[i] != '.' && s[i] != '_' && s[i] != '-') return false;
  }
  if (!foldedEquals(s, stem, kExtension)) return false;
  // A name of rotated form would be taken for, and pruned as, a rotated
  // report of the shorter name.
  if (s.size() > kRotatedSuffix && isRotatedSuffix(s, s.size() - kRotatedSuffix)) return false;
  return !isReservedName(s);
}

std::string_view reportBase(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  return dot == std::string_view::npos ? filename : filename.substr(0, dot);
}

std::optional<std::string_view> rotatedBase(std::string_view name) {
  // The suffix is ASCII but for letters that fold to its own (the long s),
  // so its code points are found from the end.
  std::vector<size_t> starts;  // Byte offset of each code point.
  std::vector<char32_t> s;
  for (size_t i = 0; i < name.size();) {
    starts.push_back(i);
    s.push_back(unicode::simpleFold(unicode::decodeUtf8(name, i)));
  }
  if (s.size() <= kRotatedSuffix) return std::nullopt;
  const size_t at = s.size() - kRotatedSuffix;
  if (!isRotatedSuffix(s, at)) return std::nullopt;
  return name.substr(0, starts[at]);
}

}  // namespace tarvix::report
