#include "report/line_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::report {
namespace {

TEST(LineIdentityTest, DecodesOneValueIntoTheTwoIds) {
  const std::string longString(300, 'x');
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
    std::string b = "stale", r = "stale";
    EXPECT_EQ(decodeLineIdentity(c.line, b, r), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(b, c.batchId) << c.line;
      EXPECT_EQ(r, c.reporterId) << c.line;
    }
  }
}

}  // namespace
}  // namespace tarvix::report
