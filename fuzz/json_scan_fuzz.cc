// The byte scanners of the JSON reader and the report scan: the portable and
// the vector implementation of each give the answer of a byte-by-byte loop,
// from every start in the input; the value validator gives the JSON reader's
// answer from the first few starts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/scan.h"
#include "json/scan_reference.h"
#include "rules_fuzz.h"

using tarvix::fuzz::require;
namespace scan = tarvix::json::scan;

namespace reference = tarvix::json::scan::reference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (size_t from = 0; from <= size; ++from) {
    const size_t special = reference::findStringSpecial(s, from);
    require(scan::findStringSpecialPortable(s, from) == special, "portable string scan differs", s);
    require(scan::findStringSpecialVector(s, from) == special, "vector string scan differs", s);
    require(scan::findStringSpecial(s, from) == special, "selected string scan differs", s);
    const size_t space = reference::skipWhiteSpace(s, from);
    require(scan::skipWhiteSpacePortable(s, from) == space, "portable space scan differs", s);
    require(scan::skipWhiteSpaceVector(s, from) == space, "vector space scan differs", s);
    require(scan::skipWhiteSpace(s, from) == space, "selected space scan differs", s);
    const size_t feed = reference::findLineFeed(s, from);
    require(scan::findLineFeedPortable(s, from) == feed, "portable line feed scan differs", s);
    require(scan::findLineFeedVector(s, from) == feed, "vector line feed scan differs", s);
    require(scan::findLineFeedWide(s, from) == feed, "wide line feed scan differs", s);
    require(scan::findLineFeed(s, from) == feed, "selected line feed scan differs", s);
    const size_t stop = reference::findStringStop(s, from);
    require(scan::findStringStopPortable(s, from) == stop, "portable string stop differs", s);
    require(scan::findStringStopVector(s, from) == stop, "vector string stop differs", s);
    require(scan::findStringStopWide(s, from) == stop, "wide string stop differs", s);
    require(scan::findStringStop(s, from) == stop, "selected string stop differs", s);
    if (from < 4) {
      require(scan::skipValue(s, from) == reference::skipValue(s, from),
              "value validator and reader differ", s);
    }
  }
  return 0;
}
