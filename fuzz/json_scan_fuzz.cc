// The byte scanners of the JSON reader and the report scan: the portable and
// the vector implementation of each give the answer of a byte-by-byte loop,
// from every start in the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/scan.h"
#include "rules_fuzz.h"

using tarvix::fuzz::require;
namespace scan = tarvix::json::scan;

namespace {

size_t referenceSpecial(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return s.size();
}

size_t referenceSpace(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return i;
  }
  return s.size();
}

size_t referenceLineFeed(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == '\n') return i;
  }
  return s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (size_t from = 0; from <= size; ++from) {
    const size_t special = referenceSpecial(s, from);
    require(scan::findStringSpecialPortable(s, from) == special, "portable string scan differs", s);
    require(scan::findStringSpecialVector(s, from) == special, "vector string scan differs", s);
    require(scan::findStringSpecial(s, from) == special, "selected string scan differs", s);
    const size_t space = referenceSpace(s, from);
    require(scan::skipWhiteSpacePortable(s, from) == space, "portable space scan differs", s);
    require(scan::skipWhiteSpaceVector(s, from) == space, "vector space scan differs", s);
    require(scan::skipWhiteSpace(s, from) == space, "selected space scan differs", s);
    const size_t feed = referenceLineFeed(s, from);
    require(scan::findLineFeedPortable(s, from) == feed, "portable line feed scan differs", s);
    require(scan::findLineFeedVector(s, from) == feed, "vector line feed scan differs", s);
    require(scan::findLineFeed(s, from) == feed, "selected line feed scan differs", s);
  }
  return 0;
}
