/*
 * Converts between UTF-8 and UTF-16 one code point at a time, joining surrogate pairs one way and
 * splitting them the other, and gives platform strings back to their resolver.
 */
#include "route/platform_strings.h"

#include "unicode/utf8.h"

namespace tarvix::route {

namespace {
bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

std::string utf16String(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  // The limit is tested before the unit is read, so text without a NUL is not read past it.
  size_t n = 0;
  while (n < kMaxPlatformStringUnits && text[n] != 0) ++n;
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = text[i];
    if (isHighSurrogate(u) && i + 1 < n && isLowSurrogate(text[i + 1])) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const char32_t c =
          0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      unicode::appendUtf8(out, c);
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      unicode::appendUtf8(out, unicode::kReplacement);
    } else {
      unicode::appendUtf8(out, u);
    }
  }
  return out;
}

StatusOr<std::u16string> toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = unicode::decodeUtf8(text, i);
    if (c == 0) return Status::error(std::string(kTextHoldsNul));
    if (c >= 0x10000) {
      // The reverse: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and lower ten
      // bits 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

void freeStrings(platform::ProxyResolver& services, std::initializer_list<char16_t*> strings) {
  for (char16_t* s : strings) {
    if (s != nullptr) services.releaseString(s);
  }
}

}  // namespace tarvix::route
