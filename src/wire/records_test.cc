#include "wire/records.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(RequestDecoding, StrictRuleAndMemberNames) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::string id = kId;
  const Case kCases[] = {
      {R"({"version":2,"id":")" + id + R"(","op":"status"})", true},
      {R"({"Version":2,"ID":")" + id + R"("})", true},
      {R"({"version":2,"id":")" + id + R"(","extra":1})", false},
      {R"({"version":2,"route":{"mode":"fixed","proxy":"x"}})", false},
      {R"({"route":{"MODE":"pac","PacUrl":"http://w/p","allowdirect":true}})", true},
      {R"({"version":"2"})", false},
      {R"({"version":2.0})", false},
      {R"({"allowOrigins":["https://a",null]})", true},
      {R"({"batch":{"any":["thing"]}})", true},
      {"[]", false},
      {R"("status")", false},
      {"{}\n ", true},
      {"{}{}", false},
  };
  for (const Case& c : kCases) {
    Request r;
    EXPECT_EQ(decodeRequestStrict(c.body, r).ok(), c.ok) << c.body;
  }
}

TEST(RequestDecoding, FillsEveryField) {
  const std::string body =
      std::string(R"({"version":2,"id":")") + kId +
      R"(","op":"probe","origin":"https://a.test","timeoutMs":1500,)"
      R"("allowOrigins":["*"],"route":{"mode":"fixed","proxyUrl":"http://p:1",)"
      R"("pacUrl":"http://w/p","allowDirect":true},"reportDirectory":"R",)"
      R"("filename":"r.jsonl","retentionDays":7,"batch": [ 1 ,2 ] })";
  Request r;
  ASSERT_TRUE(decodeRequestStrict(body, r).ok());
  EXPECT_EQ(r.Version, 2);
  EXPECT_EQ(r.ID, kId);
  EXPECT_EQ(r.Op, "probe");
  EXPECT_EQ(r.Origin, "https://a.test");
  EXPECT_EQ(r.TimeoutMs, 1500);
  EXPECT_EQ(r.AllowOrigins, std::vector<std::string>{"*"});
  EXPECT_EQ(r.Route.Mode, "fixed");
  EXPECT_EQ(r.Route.ProxyURL, "http://p:1");
  EXPECT_EQ(r.Route.PACURL, "http://w/p");
  EXPECT_TRUE(r.Route.AllowDirect);
  EXPECT_EQ(r.ReportDirectory, "R");
  EXPECT_EQ(r.Filename, "r.jsonl");
  EXPECT_EQ(r.RetentionDays, 7);
  EXPECT_EQ(r.Batch, "[ 1 ,2 ]");
}

TEST(ReplyEncoding, FieldOrderAndOmittedMembers) {
  Reply r;
  r.ID = kId;
  EXPECT_EQ(encodeReply(r), std::string(R"({"version":2,"id":")") + kId + R"(","ok":false})");

  r.DeviceID = "d";
  r.OK = true;
  r.Gap = "g";
  r.Message = "a & b";
  r.Peer = {"p1", "p2"};
  r.VerifiedPaths = {{"v1", "v2"}, {"v3"}};
  r.Protocol = "TLS 1.3";
  EXPECT_EQ(encodeReply(r),
            std::string(R"({"deviceId":"d","version":2,"id":")") + kId +
                R"(","ok":true,"gap":"g","message":"a \u0026 b","peer":["p1","p2"],)"
                R"("verifiedPaths":[["v1","v2"],["v3"]],"protocol":"TLS 1.3"})");
}

}  // namespace
}  // namespace tarvix
