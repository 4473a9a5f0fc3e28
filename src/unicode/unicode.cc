#include "unicode/unicode.h"

#include <algorithm>

#include "unicode/unicode_tables.h"

namespace tarvix::unicode {
namespace {

using internal::CodeRange;
using internal::DeltaRange;

// The range of `table` that contains c, or nullptr.
template <typename Range>
const Range* findRange(const Range* table, size_t size, char32_t c) {
  const Range* end = table + size;
  // First range whose hi is not below c; it holds c when its lo is not above c.
  const Range* r =
      std::lower_bound(table, end, c, [](const Range& range, char32_t v) { return range.hi < v; });
  return (r != end && r->lo <= c) ? r : nullptr;
}

char32_t applyDelta(const DeltaRange* table, size_t size, char32_t c) {
  const DeltaRange* r = findRange(table, size, c);
  if (r == nullptr || (c - r->lo) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r->delta);
}

}  // namespace

bool isWhiteSpace(char32_t c) {
  return findRange(internal::kWhiteSpace, internal::kWhiteSpaceSize, c) != nullptr;
}

char32_t toLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  return applyDelta(internal::kLowerCase, internal::kLowerCaseSize, c);
}

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  return applyDelta(internal::kSimpleFold, internal::kSimpleFoldSize, c);
}

std::string toLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    appendUtf8(out, toLower(decodeUtf8(s, i)));
  }
  return out;
}

// A byte that starts no valid sequence equals only the same byte: two texts
// that differ in their invalid bytes are not equal, although both decode to
// U+FFFD there.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool validA = validSequenceLength(a, i) != 0;
    const bool validB = validSequenceLength(b, j) != 0;
    if (!validA || !validB) {
      if (validA != validB || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (simpleFold(decodeUtf8(a, i)) != simpleFold(decodeUtf8(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view trimWhiteSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    if (!isWhiteSpace(decodeUtf8(s, i))) {
      begin = std::min(begin, start);
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : s.substr(s.size());
}

}  // namespace tarvix::unicode
