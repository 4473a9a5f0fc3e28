#include "json/writer.h"

#include <gtest/gtest.h>

namespace tarvix::json {
namespace {

TEST(JsonWriter, EscapesAsRepliesRequire) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  static const Case kCases[] = {
      {"plain", R"("plain")"},
      {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : kCases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, PlacesSeparatorsInNestedContainers) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.name("a");
  w.integer(-3);
  w.name("empty");
  w.beginArray();
  w.endArray();
  w.name("nested");
  w.beginArray();
  w.stringArray({"x", "y"});
  w.stringArray({});
  w.beginObject();
  w.name("t");
  w.boolean(true);
  w.name("f");
  w.boolean(false);
  w.endObject();
  w.endArray();
  w.name("q<");
  w.string("v");
  w.endObject();
  EXPECT_EQ(out,
            R"({"a":-3,"empty":[],"nested":[["x","y"],[],{"t":true,"f":false}],"q\u003c":"v"})");
}

TEST(JsonWriter, DecimalsHaveOneDigitAfterThePoint) {
  const struct {
    double in;
    const char* out;
  } kCases[] = {
      {0, "[0.0]"},     {0.04, "[0.0]"},      {0.05, "[0.1]"}, {12.34, "[12.3]"},
      {9.96, "[10.0]"}, {15000, "[15000.0]"}, {-1, "[0.0]"},   {1e300, "[0.0]"},
  };
  for (const auto& c : kCases) {
    std::string out;
    Writer w(out);
    w.beginArray();
    w.decimal(c.in);
    w.endArray();
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarvix::json
