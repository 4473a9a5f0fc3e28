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
  size_t (*stop)(std::string_view, size_t);
};

const Impl kImpls[] = {
    {"portable", findStringSpecialPortable, skipWhiteSpacePortable, findLineFeedPortable,
     findStringStopPortable},
    {"vector", findStringSpecialVector, skipWhiteSpaceVector, findLineFeedVector,
     findStringStopVector},
    // The 32-byte loops where the processor has them (the vector ones
    // otherwise); the other two scanners have none.
    {"wide", findStringSpecialVector, skipWhiteSpaceVector, findLineFeedWide, findStringStopWide},
    {"selected", findStringSpecial, skipWhiteSpace, findLineFeed, findStringStop},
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
            ASSERT_EQ(impl.stop(plain, from), reference::findStringStop(plain, from))
                << impl.name << " len " << len << " byte " << b << " at " << pos << " from "
                << from;
          }
        }
      }
      // Nothing special at all: the end of the input.
      EXPECT_EQ(impl.special(std::string(len, 'a'), 0), len) << impl.name << " len " << len;
      EXPECT_EQ(impl.space(std::string(len, ' '), 0), len) << impl.name << " len " << len;
      EXPECT_EQ(impl.lineFeed(std::string(len, 'a'), 0), len) << impl.name << " len " << len;
      EXPECT_EQ(impl.stop(std::string(len, '\xE9'), 0), len) << impl.name << " len " << len;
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
      EXPECT_EQ(impl.stop(std::string_view(text).substr(0, len), 0), len) << impl.name;
    }
  }
}

// The value validator against the JSON reader it stands in for: a table of
// values, then every one of them with each byte position replaced by bytes
// that change its meaning, and cut short at every length. Both must accept
// the same inputs and end at the same index.
TEST(JsonScan, SkipValueAgreesWithTheReader) {
  const std::string longText(200, 'x');
  const std::vector<std::string> kValues = {
      "{}",
      "[]",
      " \t\r\n{ } ",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"([1,-0,0.5,-1.25e+10,2E-3,1e5,0e0])",
      R"("a\"b\\c\/d\be\ff\ng\rh\ti\u12aFj")",
      "\"caf\xC3\xA9 \xFF\xC0\x80 \xED\xA0\x80\"",
      "[\"" + longText + "\\n" + longText + "\"]",
      R"({"events":[{"eventId":"e","type":"observation","x":{"y":[[],{},[{}]]}}]})",
      R"({ "a" : [ 1 , { "b" : null } ] , "c" : "d" })",
      "01",
      "-",
      "1.",
      "1e",
      "tru",
      "nul",
      R"({"a" 1})",
      R"({"a":1,})",
      R"([1,])",
      R"({"a":1]})",
      R"([1}])",
      R"("\x")",
      R"("\u12G4")",
      "\"a\tb\"",
      "\"open",
      "{1:2}",
      "",
      "   ",
      "]",
  };
  const std::vector<char> kBytes = {'"',  '\\',   '{', '}', '[', ']', ',', ':', ' ',    '\n',
                                    '\t', '\x01', '0', '-', 'e', '.', 'u', 'n', '\x80', '\xFF'};
  const auto check = [](const std::string& v) {
    for (size_t from : {size_t{0}, size_t{1}}) {
      if (from > v.size()) continue;
      ASSERT_EQ(skipValue(v, from), reference::skipValue(v, from)) << v << " from " << from;
    }
  };
  for (const std::string& value : kValues) {
    check(value);
    check(value + ",");
    for (size_t len = 0; len < value.size(); ++len) check(value.substr(0, len));
    for (size_t pos = 0; pos < value.size(); ++pos) {
      for (char b : kBytes) {
        std::string changed = value;
        changed[pos] = b;
        check(changed);
      }
    }
  }
}

// The nesting limit: as many non-empty containers as the reader takes pass,
// one more fails, and an empty one inside the deepest does not count.
TEST(JsonScan, SkipValueKeepsTheReadersNestingLimit) {
  const size_t limit = static_cast<size_t>(Reader::kMaxDepth);
  const auto nested = [](size_t depth, const std::string& inner) {
    std::string v;
    for (size_t d = 0; d < depth; ++d) v += d % 2 ? "{\"k\":" : "[";
    v += inner;
    for (size_t d = depth; d-- > 0;) v += d % 2 ? "}" : "]";
    return v;
  };
  for (const auto& [depth, inner] : std::vector<std::pair<size_t, std::string>>{
           {limit, "1"}, {limit + 1, "1"}, {limit, "[]"}, {limit, "{}"}, {limit, "[1]"}}) {
    const std::string v = nested(depth, inner);
    EXPECT_EQ(skipValue(v, 0), reference::skipValue(v, 0)) << depth << " " << inner;
  }
  EXPECT_EQ(skipValue(nested(limit, "1"), 0), nested(limit, "1").size());
  EXPECT_EQ(skipValue(nested(limit + 1, "1"), 0), kMalformed);
}

}  // namespace
}  // namespace tarvix::json::scan
