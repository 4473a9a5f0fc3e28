#include "host/trace.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// A record whose phase durations are known: each added whole.
RequestTrace::Snapshot snapshotOf(const std::vector<std::pair<TracePhase, bool>>& phases,
                                  const std::function<void(RequestTrace&)>& more = nullptr) {
  RequestTrace trace(Clock::now());
  for (const auto& [p, failed] : phases) trace.add(p, failed);
  if (more) more(trace);
  return trace.snapshot();
}

TEST(TraceLine, HoldsEveryMemberInItsPlace) {
  Request request;
  request.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  request.Op = "probe";
  request.Origin = "https://intranet.example";
  Reply reply;
  reply.Gap = "native_route_unavailable";
  TraceLineFacts facts;
  facts.unixMs = 1797582600123;  // 2026-12-18T08:30:00.123Z
  facts.pid = 1234;
  facts.caller = kCaller;
  facts.request = &request;
  facts.reply = &reply;
  facts.elapsedMs = 12.34;
  const RequestTrace::Snapshot snapshot =
      snapshotOf({{{"route", 1.25, "", "", ""}, false},
                  {{"lookup", 0.5, "", "", ""}, false},
                  {{"connect", 0.25, "", "", ""}, false},
                  {{"proxy_connect", 3, "proxy refused CONNECT", "403 Forbidden", ""}, true}},
                 [](RequestTrace& t) {
                   t.setRoute("fixed", "PROXY 127.0.0.1:3128");
                   t.setHelper({12167, "fetch failed: HTTP 404", "ended with status 3"});
                   t.note("one remark");
                   t.note("one remark");
                 });
  EXPECT_EQ(
      encodeTraceLine(facts, snapshot),
      R"({"time":"2026-12-18T08:30:00.123Z","pid":1234,"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("op":"probe","caller":"chrome-extension://abcdefghijklmnopabcdefghijklmnop/","ok":false,)"
      R"("gap":"native_route_unavailable","elapsedMs":12.3,"origin":"https://intranet.example",)"
      R"("route":{"mode":"fixed","chosen":"PROXY 127.0.0.1:3128"},"phases":[{"name":"route","ms":1.3},)"
      R"({"name":"lookup","ms":0.5},{"name":"connect","ms":0.3},{"name":"proxy_connect","ms":3.0,)"
      R"("error":"proxy refused CONNECT","status":"403 Forbidden"}],"failedPhase":"proxy_connect",)"
      R"("error":"proxy refused CONNECT","helper":{"code":12167,"message":"fetch failed: HTTP 404",)"
      R"("exit":"ended with status 3"},"notes":["one remark"]})"
      "\n");

  // A success reports no failure, whatever failed on the way; a status has
  // no route; an append names its file and size, never its batch.
  reply.OK = true;
  reply.Gap.clear();
  request.Op = "append";
  request.Filename = "r.jsonl";
  request.Batch = R"({"secret":"never traced"})";
  const std::string line =
      encodeTraceLine(facts, snapshotOf({{{"lock", 2, "held", "", ""}, true}}));
  EXPECT_NE(line.find(R"("ok":true,"gap":"",)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("file":"r.jsonl","bytes":25,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("failedPhase":"","error":""})"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("route"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarvix
