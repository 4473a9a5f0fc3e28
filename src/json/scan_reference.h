// Byte-by-byte answers of the scanners in scan.h, for the tests and the fuzz
// target that compare the vector and portable scanners against them; and the
// JSON reader's answer for the value validator.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/reader.h"
#include "json/scan.h"

namespace tarvix::json::scan::reference {

inline size_t findStringSpecial(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return s.size();
}

inline size_t skipWhiteSpace(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return i;
  }
  return s.size();
}

inline size_t findLineFeed(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == '\n') return i;
  }
  return s.size();
}

inline size_t findStringStop(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return s.size();
}

inline size_t skipValue(std::string_view s, size_t from) {
  Reader r(s.substr(from));
  return r.skipValue() ? from + r.position() : kMalformed;
}

}  // namespace tarvix::json::scan::reference
