/*
 * Checks the rules for decoding JSON into records, and the lower-level reader beneath them,
 * against tables of inputs and expected results. The record tests pass text through a
 * document-level call, which hands a Reader to the sample decoder; that decoder picks a field by
 * its position in a name list and recurses for the nested record. One flag, handed down through
 * both decoders, selects whether unknown members are skipped or refused. The reader tests drive a
 * Reader directly and look at its return values, its position and where the returned views point.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvix::json {
namespace {

// A small record with every kind of field, decoded under either rule.
struct Inner {
  std::string text;
  int64_t number = 0;
};
struct Sample {
  std::string text;
  // The initial zero shows through in the expected results: a null or absent number leaves the
  // field as it was, so a fresh sample still holds 0.
  int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  Inner inner;
  // Holds the source text of the value, not a decoded form, so even null arrives here as four
  // characters.
  std::string raw;
};

// The callback receives the position of the matched name in the list, so 0 is text and 1 is
// number. Reordering the names without the branches would send values to the wrong field.
bool decodeInner(Reader& r, Inner& in, bool strict) {
  return decodeRecord(r, {"text", "number"}, strict, [&](size_t f, Reader& v) {
    return f == 0 ? decodeText(v, in.text) : decodeInt64(v, in.number);
  });
}

// The case labels below are positions in this name list, and the two must change together. For
// example, "map" is the fifth name and so arrives as 4.
bool decodeSample(Reader& r, Sample& s, bool strict) {
  return decodeRecord(r, {"text", "number", "flag", "list", "map", "inner", "raw"}, strict,
                      [&](size_t f, Reader& v) {
                        switch (f) {
                          case 0:
                            return decodeText(v, s.text);
                          case 1:
                            return decodeInt64(v, s.number);
                          case 2:
                            return decodeBool(v, s.flag);
                          case 3:
                            return decodeTextList(v, s.list);
                          case 4:
                            return decodeTextMap(v, s.map);
                          case 5:
                            // Passing strict on makes the rule hold inside the nested record too;
                            // the strict test relies on it to refuse {"inner":{"extra":1}}.
                            return decodeInner(v, s.inner, strict);
                          // Stands for index 6, the last name. A name added to the list needs its
                          // own case, or its value would land in raw.
                          default:
                            return decodeRaw(v, s.raw);
                        }
                      });
}

// Does not reset s first. Decoding twice into the same sample therefore merges the second document
// into the first, which the list and map test depends on.
bool decodeLoose(std::string_view text, Sample& s) {
  return decodeDocument(text, [&](Reader& r) { return decodeSample(r, s, false); });
}

TEST(JsonDecode, FieldRules) {
  struct Case {
    std::string_view input;
    bool ok;
    std::string text;
    int64_t number;
  };
  // Some literals are split because a hex escape takes in all the hex digits that follow it:
  // "\xFFb" would be read as one oversized escape, so the b starts a new literal. The same goes
  // for the e after \xAA. In refused rows the text and number are only fillers and are not
  // compared.
  static const Case kCases[] = {
      {R"({"text":"a","number":5})", true, "a", 5},
      {R"({"TEXT":"upper"})", true, "upper", 0},                   // case-insensitive match
      {R"({"Text":"folded","text":"exact"})", true, "exact", 0},   // exact preferred
      {R"({"text":"exact","Text":"folded"})", true, "folded", 0},  // each member matches; last wins
      {R"({"text":"first","text":"last"})", true, "last", 0},      // last occurrence wins
      {R"({"text":null,"number":null})", true, "", 0},             // null leaves scalars
      {R"({"unknown":{"deep":[1,2,{"x":null}]},"text":"t"})", true, "t", 0},  // skipped
      {R"({"number":-9223372036854775808})", true, "", INT64_MIN},
      {R"({"number":9223372036854775807})", true, "", INT64_MAX},
      {R"({"number":-0})", true, "", 0},
      {R"({"number":9223372036854775808})", false, "", 0},  // out of range
      {R"({"number":-9223372036854775809})", false, "", 0},
      {R"({"number":1.0})", false, "", 0},  // fraction
      {R"({"number":1e2})", false, "", 0},  // exponent
      {R"({"number":01})", false, "", 0},   // malformed number
      {R"({"number":"1"})", false, "", 0},  // wrong type
      {R"({"text":1})", false, "", 0},
      {R"({"flag":"true"})", false, "", 0},
      {R"({"list":"a"})", false, "", 0},
      {R"({"inner":[]})", false, "", 0},
      {R"({"text":"a",})", false, "", 0},  // trailing comma
      {R"({"text" "a"})", false, "", 0},
      {R"({"text":"a"} x)", false, "", 0},  // trailing garbage
      {R"({"text":"a"}{})", false, "", 0},
      {R"(  {"text":"ws"}  )", true, "ws", 0},
      {R"({"text":"a\u0062\n\"\\\/"})", true, "ab\n\"\\/", 0},
      {R"({"text":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80", 0},  // surrogate pair
      {R"({"text":"\ud83d"})", true, "\xEF\xBF\xBD", 0},            // lone surrogate
      {"{\"text\":\"a\xFF"
       "b\"}",
       true,
       "a\xEF\xBF\xBD"
       "b",
       0},                                                               // invalid UTF-8
      {"{\"text\":\"\xC0\xAF\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD", 0},  // overlong: two bytes
      {"{\"text\":\"\xED\xA0\x80\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {"{\"text\":\"a\tb\"}", false, "", 0},  // raw control character
      {R"({"text":"\x"})", false, "", 0},     // bad escape
      {R"({"text":"\u12"})", false, "", 0},
      {R"({"text":"unterminated})", false, "", 0},
      {"", false, "", 0},
      {"null", true, "", 0},
      {"[]", false, "", 0},
      {R"("text")", false, "", 0},
      {"{\"number\":1,\"\xE2\x84\xAA"
       "ey\":2}",
       true, "", 1},  // unknown member skipped
  };
  for (const Case& c : kCases) {
    // A new sample for each row, since fields left over from an earlier row would survive a null
    // or a missing member.
    Sample s;
    EXPECT_EQ(decodeLoose(c.input, s), c.ok) << c.input;
    // After a refused input the fields are not examined, as members ahead of the error may already
    // have been stored.
    if (c.ok) {
      EXPECT_EQ(s.text, c.text) << c.input;
      EXPECT_EQ(s.number, c.number) << c.input;
    }
  }
}

TEST(JsonDecode, NullEmptiesListsAndMapsAndRecordsMerge) {
  Sample s;
  ASSERT_TRUE(decodeLoose(
      R"({"list":["a",null,"c"],"map":{"k":"v","n":null},"inner":{"text":"x"},"inner":{"number":3}})",
      s));
  // A null element keeps its place as an empty string; it is not dropped, so the list still has
  // three entries.
  EXPECT_EQ(s.list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(s.map.at("k"), "v");
  EXPECT_EQ(s.map.at("n"), "");
  EXPECT_EQ(s.inner.text, "x");  // merged member by member
  EXPECT_EQ(s.inner.number, 3);

  // Reuses s on purpose: the list and map are filled by the previous decode, so finding them empty
  // shows that null clears them, while inner.text must still hold the earlier "x".
  ASSERT_TRUE(decodeLoose(R"({"list":["a"],"list":null,"map":null,"inner":null})", s));
  EXPECT_TRUE(s.list.empty());
  EXPECT_TRUE(s.map.empty());
  EXPECT_EQ(s.inner.text, "x");  // null leaves a record unchanged

  ASSERT_TRUE(decodeLoose("{\"li\xC5\xBFt\":[\"long s\"]}", s));  // U+017F folds with s
  EXPECT_EQ(s.list, (std::vector<std::string>{"long s"}));
  // A repeated list replaces the earlier one, unlike the repeated inner record above, whose
  // members add up. Appending would give a, b, c here.
  ASSERT_TRUE(decodeLoose(R"({"list":["a","b"],"list":["c"]})", s));
  EXPECT_EQ(s.list, (std::vector<std::string>{"c"}));
  EXPECT_FALSE(decodeLoose(R"({"list":[1]})", s));
  EXPECT_FALSE(decodeLoose(R"({"map":{"k":1}})", s));
}

TEST(JsonDecode, RawValueIsKeptByteForByte) {
  const std::string_view raw = "{ \"a\" : [1, 2.5e3, \"\\u0041\"],\n \"b\":null }";
  Sample s;
  ASSERT_TRUE(decodeLoose(std::string("{\"raw\":") + std::string(raw) + "}", s));
  EXPECT_EQ(s.raw, raw);
  ASSERT_TRUE(decodeLoose(R"({"raw":null})", s));
  EXPECT_EQ(s.raw, "null");
  // Keeping a value raw does not exempt it from the grammar: the trailing comma is refused.
  EXPECT_FALSE(decodeLoose(R"({"raw":[1,]})", s));
}

// Two messages divide the failures. A missing, malformed or disallowed first value gives the first
// one; anything but white space after a complete value gives the second. In the accepted row with
// map and raw, the free names are data, not record members, so the strict rule does not touch
// them.
TEST(JsonDecode, StrictRule) {
  struct Case {
    std::string_view input;
    std::string message;  // empty: success
  };
  static const Case kCases[] = {
      {"{}", ""},
      {"{} \r\n\t ", ""},
      {" {\"text\":\"a\"}", ""},
      {R"({"map":{"any":"name"},"raw":{"anything":[true]}})", ""},
      {R"({"extra":1})", "invalid JSON value"},
      {R"({"inner":{"extra":1}})", "invalid JSON value"},
      {"", "invalid JSON value"},
      {"   ", "invalid JSON value"},
      {"{}{}", "multiple or invalid JSON values"},
      {"{} {}", "multiple or invalid JSON values"},
      {"{}x", "multiple or invalid JSON values"},
      {"{} 1", "multiple or invalid JSON values"},
  };
  for (const Case& c : kCases) {
    Sample s;
    Status st = strictJSON(c.input, [&](Reader& r) { return decodeSample(r, s, true); });
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << c.input << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.message) << c.input;
    }
  }
}

TEST(JsonReader, SkipsDeepNestingWithoutRecursion) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  Reader r(deep);
  EXPECT_TRUE(r.skipValue());
  EXPECT_TRUE(r.atEnd());

  // The limit counts only containers that hold something, and the innermost pair is empty. With
  // the limit at 10000, 10001 nested brackets would still pass, so two extra are needed to reach
  // 10001 non-empty containers and be refused.
  std::string tooDeep(Reader::kMaxDepth + 2, '[');
  tooDeep += std::string(Reader::kMaxDepth + 2, ']');
  Reader r2(tooDeep);
  EXPECT_FALSE(r2.skipValue());

  // An object must go on with a member name or its closing brace, so this is malformed from the
  // second byte on, however long it is.
  std::string unbalanced(100000, '{');
  Reader r3(unbalanced);
  EXPECT_FALSE(r3.skipValue());
}

TEST(JsonReader, StringViewsPointIntoInputWhenNothingIsDecoded) {
  // In this raw literal \n is a backslash and an n, so the second string needs decoding while the
  // first does not.
  const std::string input = R"("plain" "esc\n")";
  Reader r(input);
  std::string scratch;
  std::string_view v;
  ASSERT_TRUE(r.readStringView(v, scratch));
  EXPECT_EQ(v, "plain");
  // The view must lie within the input's own storage, which shows that nothing was copied; it is
  // valid only as long as input is.
  EXPECT_GE(v.data(), input.data());
  EXPECT_LT(v.data(), input.data() + input.size());
  ASSERT_TRUE(r.readStringView(v, scratch));
  EXPECT_EQ(v, "esc\n");
  // Decoded text has no counterpart in the input, so the view refers to scratch and lasts only
  // until scratch is next changed.
  EXPECT_EQ(v.data(), scratch.data());
}

// Each byte the string scanner treats specially, placed after 0 to 16 plain
// bytes and before 0 to 16 more, so that it falls at every position of the
// scanner's words and vectors and of the tail behind them. The expected
// text is the reference decoding; nullopt marks a string that is refused.
TEST(JsonReader, SpecialByteAtEveryOffsetOfAString) {
  // U+FFFD in UTF-8. The table expects one for each byte of an ill-formed sequence, not one per
  // sequence: the four bytes F4 90 80 80 give four. A lone surrogate escape gives a single one.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<std::string> decoded;
  };
  // The NUL row builds its string by length, because a literal would end at the zero byte. The row
  // holding a single backslash fails in two ways: with no tail it escapes the closing quotation
  // mark and the string never ends, and with a tail it forms the unknown escape \z.
  const Case cases[] = {
      {"backslash quote", R"(\")", "\""},
      {"backslash backslash", R"(\\)", "\\"},
      {"backslash slash", R"(\/)", "/"},
      {"backslash b", R"(\b)", "\b"},
      {"backslash f", R"(\f)", "\f"},
      {"backslash n", R"(\n)", "\n"},
      {"backslash r", R"(\r)", "\r"},
      {"backslash t", R"(\t)", "\t"},
      {"unicode escape", R"(\u00e9)", "\xC3\xA9"},
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"(\ud800)", fffd},
      {"lone low surrogate", R"(\udc00)", fffd},
      {"unknown escape", R"(\x)", std::nullopt},
      {"short unicode escape", R"(\u12)", std::nullopt},
      {"escape cut by the quote", "\\", std::nullopt},
      {"NUL", std::string(1, '\0'), std::nullopt},
      {"control 0x01", "\x01", std::nullopt},
      {"tab", "\t", std::nullopt},
      {"line feed", "\n", std::nullopt},
      {"carriage return", "\r", std::nullopt},
      {"control 0x1F", "\x1F", std::nullopt},
      {"space", " ", " "},
      {"DEL", "\x7F", "\x7F"},
      {"two-byte lowest", "\xC2\x80", "\xC2\x80"},
      {"two-byte highest", "\xDF\xBF", "\xDF\xBF"},
      {"three-byte lowest", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"three-byte below surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"three-byte highest", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"four-byte lowest", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"four-byte highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation 0x80", "\x80", fffd},
      {"lone continuation 0xBF", "\xBF", fffd},
      {"overlong lead 0xC0", "\xC0\x80", fffd + fffd},
      {"overlong lead 0xC1", "\xC1\xBF", fffd + fffd},
      {"two-byte lead cut short", "\xC2", fffd},
      {"three-byte overlong", "\xE0\x80\x80", fffd + fffd + fffd},
      {"three-byte cut short", "\xE0\xA0", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"four-byte overlong", "\xF0\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"four-byte cut short", "\xF0\x90\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"lead 0xF5", "\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"lead 0xF8", "\xF8", fffd},
      {"lead 0xFF", "\xFF", fffd},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 16; ++before) {
      for (size_t after = 0; after <= 16; ++after) {
        const std::string head(before, 'p'), tail(after, 'z');
        // The trailing " 1" gives the reader something to overrun. With three bytes before, a
        // one-byte case and two after, the input is 10 bytes long and the position must be 8, just
        // past the closing quotation mark.
        const std::string input = "\"" + head + c.bytes + tail + "\" 1";
        const std::string where = std::string(c.name) + " after " + std::to_string(before) +
                                  " before " + std::to_string(after);
        Reader r(input);
        std::string scratch;
        std::string_view v;
        const bool read = r.readStringView(v, scratch);
        ASSERT_EQ(read, c.decoded.has_value()) << where;
        // Skipping validates without decoding, by a separate path, so a second reader on the same
        // input checks that both accept the same strings and stop at the same byte.
        Reader skip(input);
        const bool skipped = skip.skipValue();
        ASSERT_EQ(skipped, read) << where;
        if (!read) continue;
        EXPECT_EQ(v, head + *c.decoded + tail) << where;
        EXPECT_EQ(r.position(), input.size() - 2) << where;
        EXPECT_EQ(skip.position(), input.size() - 2) << where;
        // Text that needs no decoding is a view of the input.
        if (c.bytes == *c.decoded) {
          EXPECT_EQ(v.data(), input.data() + 1) << where;
        }
      }
    }
  }
  // The closing quotation mark itself at every offset, with more string-like
  // bytes behind it that must not be read as part of the string.
  for (size_t before = 0; before <= 16; ++before) {
    const std::string head(before, 'p');
    // The second quotation mark matters: a scanner that missed the first would still find an end
    // and report success, so the text and position are compared as well as the result.
    const std::string input = "\"" + head + "\"" + std::string(16, 'q') + "\"";
    Reader r(input);
    std::string scratch;
    std::string_view v;
    ASSERT_TRUE(r.readStringView(v, scratch)) << before;
    EXPECT_EQ(v, head) << before;
    EXPECT_EQ(r.position(), before + 2) << before;
  }
  // A string with no closing quotation mark, cut at every offset.
  for (size_t len = 0; len <= 33; ++len) {
    const std::string input = "\"" + std::string(len, 'p');
    Reader r(input);
    std::string scratch;
    std::string_view v;
    // A scan that finds nothing returns the input's size, which must be taken as a failure and not
    // as a closing mark. Lengths up to 33 cover two 16-byte blocks and one byte more.
    EXPECT_FALSE(r.readStringView(v, scratch)) << len;
  }
}

}  // namespace
}  // namespace tarvix::json
