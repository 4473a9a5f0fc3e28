/*
 * Tests decodeLineIdentity in two ways: against a table of hand-written answers, and against the
 * reference built on the JSON reader. The table also runs through the reference, so both decoders
 * are held to the same written answers. The second test has no written answers: it derives many
 * damaged lines from a few seeds and requires only that the two decoders agree. In both tests the
 * ids count only when the line is accepted.
 */
#include "report/line_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/line_identity_reference.h"

namespace tarvix::report {
namespace {

TEST(LineIdentityTest, DecodesOneValueIntoTheTwoIds) {
  const std::string longString(300, 'x');
  // In refused rows the two ids are placeholders that are not compared. A repeated name takes its
  // last value, even in another case: "batchId":"b" then "batchid":"c" gives "c". The 300 nested
  // arrays are refused as a whole line but accepted as the value of "x", so the nesting itself is
  // no reason to refuse.
  const struct {
    std::string line;
    bool ok;
    const char* batchId;
    const char* reporterId;
  } kCases[] = {
      {R"({"batchId":"b","reporterId":"r","events":[{"x":1}]})"
       "\n",
       true, "b", "r"},
      {R"({"BATCHID":"b","ReporterId":"r"})", true, "b", "r"},
      {R"({"batchId":"b","batchid":"c"})", true, "c", ""},
      {R"({"batchId":"a\u0062\"c"})", true, "ab\"c", ""},
      {"{\"batchId\":\"\xFF\"}", true, "\xEF\xBF\xBD", ""},
      {"{\"batch\\u0049d\":\"b\"}", true, "b", ""},
      {R"({"batchId":null,"reporterId":"r"})", true, "", "r"},
      {"null\n", true, "", ""},
      {"{}", true, "", ""},
      {" {\"x\":\"" + longString + "\\n\\t\\\"" + longString + "\"} \r\n", true, "", ""},
      {R"({"x":[1,-0.5e+10,true,false,null,{"y":[]}],"batchId":"b"})", true, "b", ""},
      {"", false, "", ""},
      {"\n", false, "", ""},
      {"[]", false, "", ""},
      {"7", false, "", ""},
      {"\"s\"", false, "", ""},
      {R"({"batchId":7})", false, "", ""},
      {R"({"batchId":["b"]})", false, "", ""},
      {"{} {}", false, "", ""},
      {"nullnull", false, "", ""},
      {R"({"x":01})", false, "", ""},
      {R"({"x":1.})", false, "", ""},
      {R"({"x":-})", false, "", ""},
      {R"({"x":tru})", false, "", ""},
      {R"({"x":"a\q"})", false, "", ""},
      {R"({"x":"\u12G4"})", false, "", ""},
      {"{\"x\":\"a\tb\"}", false, "", ""},
      {R"({"x":1,})", false, "", ""},
      {R"({"x" 1})", false, "", ""},
      {R"({"x":[1 2]})", false, "", ""},
      {R"({"x":"open)", false, "", ""},
      {std::string(300, '[') + std::string(300, ']'), false, "", ""},
      {"{\"x\":" + std::string(300, '[') + std::string(300, ']') + ",\"batchId\":\"deep\"}", true,
       "deep", ""},
  };
  for (const auto& c : kCases) {
    // Non-empty starting text exposes an id the decoder forgets to clear when its member is absent
    // or null.
    std::string b = "stale", r = "stale";
    EXPECT_EQ(decodeLineIdentity(c.line, b, r), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(b, c.batchId) << c.line;
      EXPECT_EQ(r, c.reporterId) << c.line;
    }
    std::string rb = "stale", rr = "stale";
    EXPECT_EQ(reference::decodeLineIdentity(c.line, rb, rr), c.ok) << c.line;
    if (c.ok) {
      EXPECT_TRUE(rb == b && rr == r) << c.line;
    }
  }
}

// The line decoder against the reader's record decoding it stands in for:
// stored lines of several shapes, each with every byte replaced in turn by
// bytes that change its meaning, and cut short at every length, must be
// accepted or refused alike and, when accepted, give the same two ids.
TEST(LineIdentityTest, AgreesWithTheReadersRecordDecoding) {
  const std::vector<std::string> kLines = {
      R"({"schemaVersion":1,"batchId":"0b1c","reporterId":"9a8b","events":[{"eventId":"e","type":"coverage","d":"xx"}]})"
      "\n",
      R"({"BatchId":"a\u0062c","REPORTERID":null,"reporterId":"r","batchId":null} )"
      "\r\n",
      "{\"batch\\u0049d\":\"b\xFF\",\"x\":{\"batchId\":\"inner\"},\"reporterId\":\"\xC3\xA9\"}\n",
      " null \n",
      "{\"\xE2\x84\xAA\":[1,2.5e3,true],\"reporterId\":\"r\",\"b\":\"\\\"\"}\n",
  };
  const std::vector<char> kBytes = {'"',  '\\',   '{', '}', '[', ']', ',', ':',    ' ',
                                    '\n', '\x01', 'n', 'u', '0', 'I', 'i', '\x80', '\xFF'};
  // A failed ASSERT returns from this lambda only, so the loops below go on to the next line.
  const auto check = [](const std::string& line) {
    std::string b = "stale", r = "stale", rb = "stale", rr = "stale";
    const bool ok = decodeLineIdentity(line, b, r);
    ASSERT_EQ(ok, reference::decodeLineIdentity(line, rb, rr)) << line;
    if (ok) {
      ASSERT_TRUE(b == rb && r == rr) << line;
    }
  };
  for (const std::string& line : kLines) {
    check(line);
    // Lengths run from 0, the empty line, to one byte short of whole, which for these seeds drops
    // just the final newline.
    for (size_t len = 0; len < line.size(); ++len) check(line.substr(0, len));
    for (size_t pos = 0; pos < line.size(); ++pos) {
      for (char c : kBytes) {
        // Copied afresh so that at most one byte differs from the seed.
        std::string changed = line;
        changed[pos] = c;
        check(changed);
      }
    }
  }
}

}  // namespace
}  // namespace tarvix::report
