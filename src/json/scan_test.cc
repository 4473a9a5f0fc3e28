#include "json/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/scan_reference.h"

namespace tarvix::json::scan {
namespace {

struct Impl {
  const char* name;
  size_t (*special)(std::string_view, size_t);
  size_t (*space)(std::string_view, size_t);
  size_t (*lineFeed)(std::string_view, size_t);
};

const Impl kImpls[] = {
    {"portable", findStringSpecialPortable, skipWhiteSpacePortable, findLineFeedPortable},
    {"vector", findStringSpecialVector, skipWhiteSpaceVector, findLineFeedVector},
    {"selected", findStringSpecial, skipWhiteSpace, findLineFeed},
};

// Every byte value at every position of a run of plain bytes (and of white
// space) of up to 40 bytes, scanned from a few starts, among them the
// position itself and the byte after it: inside the first word or vector, on
// its last byte, across the boundary and in the tail shorter than a vector.
// Longer runs, around the 64-byte blocks of the vector loop, take the
// boundary bytes of each class.
TEST(JsonScan, EveryByteAtEveryOffsetAgreesWithBytewise) {
  std::vector<int> allBytes, boundaryBytes{0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x20, '"',
                                           '\\', 'a',  0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  for (int b = 0; b < 256; ++b) allBytes.push_back(b);
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 40; ++len) lengths.push_back(len);
  for (size_t len : {63, 64, 65, 79, 80, 127, 128, 129}) lengths.push_back(len);
  for (const Impl& impl : kImpls) {
    for (size_t len : lengths) {
      for (size_t pos = 0; pos < len; ++pos) {
        for (int b : len <= 40 ? allBytes : boundaryBytes) {
          std::string plain(len, 'a');
          plain[pos] = static_cast<char>(b);
          std::string space;
          for (size_t k = 0; k < len; ++k) space.push_back(" \t\n\r"[k % 4]);
          space[pos] = static_cast<char>(b);
          for (size_t from : {size_t{0}, size_t{1}, size_t{7}, pos, pos + 1}) {
            if (from > len) continue;
            ASSERT_EQ(impl.special(plain, from), reference::findStringSpecial(plain, from))
                << impl.name << " len " << len << " byte " << b << " at " << pos << " from "
                << from;
            ASSERT_EQ(impl.space(space, from), reference::skipWhiteSpace(space, from))
                << impl.name << " len " << len << " byte " << b << " at " << pos << " from "
                << from;
            ASSERT_EQ(impl.lineFeed(plain, from), reference::findLineFeed(plain, from))
                << impl.name << " len " << len << " byte " << b << " at " << pos << " from "
                << from;
          }
        }
      }
      // Nothing special at all: the end of the input.
      EXPECT_EQ(impl.special(std::string(len, 'a'), 0), len) << impl.name << " len " << len;
      EXPECT_EQ(impl.space(std::string(len, ' '), 0), len) << impl.name << " len " << len;
      EXPECT_EQ(impl.lineFeed(std::string(len, 'a'), 0), len) << impl.name << " len " << len;
    }
  }
}

// The scanners see only the view: a special byte just past its end is not
// found.
TEST(JsonScan, StopsAtTheEndOfTheView) {
  const std::string text = std::string(80, 'a') + "\"" + std::string(80, ' ') + "x\n";
  for (const Impl& impl : kImpls) {
    for (size_t len = 0; len <= 80; ++len) {
      EXPECT_EQ(impl.special(std::string_view(text).substr(0, len), 0), len) << impl.name;
      EXPECT_EQ(impl.space(std::string_view(text).substr(81, len), 0), len) << impl.name;
      EXPECT_EQ(impl.lineFeed(std::string_view(text).substr(82, len), 0), len) << impl.name;
    }
  }
}

}  // namespace
}  // namespace tarvix::json::scan
