// Tables behind the Unicode properties of unicode.h, generated into
// unicode_tables.cc by tools/gen_unicode_tables.py. Internal to this module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvix::unicode::internal {

// The code points lo..hi inclusive.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// Maps lo, lo + stride, ..., hi (each to itself plus delta); the code points
// in between that are off the stride are not mapped. Tables are sorted by lo
// and their ranges are disjoint.
struct DeltaRange {
  char32_t lo;
  char32_t hi;
  int32_t delta;
  uint32_t stride;
};

extern const CodeRange kWhiteSpace[];
extern const size_t kWhiteSpaceSize;
extern const DeltaRange kLowerCase[];
extern const size_t kLowerCaseSize;
extern const DeltaRange kSimpleFold[];
extern const size_t kSimpleFoldSize;

}  // namespace tarvix::unicode::internal
