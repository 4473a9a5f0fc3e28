#include "client/trace_explain.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/trace.h"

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

TEST(TraceLine, TheClientReadsWhatTheHostWritesAndSaysWhatFailed) {
  Request request;
  request.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  request.Op = "probe";
  Reply reply;
  reply.Gap = "native_tls_error";
  TraceLineFacts facts;
  facts.caller = kCaller;
  facts.request = &request;
  facts.reply = &reply;
  facts.elapsedMs = 1000.04;
  const TracePhase route{"route", 0, "", "", ""};
  const TracePhase lookup{"lookup", 0.1, "", "", ""};
  const TracePhase connect{"connect", 0.2, "", "", ""};
  const struct {
    const char* label;
    RequestTrace::Snapshot trace;
    std::vector<std::string> said;
  } kCases[] = {
      {"refused",
       snapshotOf({{route, false},
                   {lookup, false},
                   {{"connect", 0.2, "dial 127.0.0.1:1: Connection refused", "", ""}, true}},
                  [](RequestTrace& t) { t.setRoute("direct", "DIRECT"); }),
       {"failed:    connect", "error:     dial 127.0.0.1:1: Connection refused",
        "chosen:    DIRECT (mode direct)",
        "elapsed:   1000.0 ms (route 0.0 ms, lookup 0.1 ms, connect 0.2 ms)"}},
      {"proxy 407",
       snapshotOf({{route, false},
                   {lookup, false},
                   {connect, false},
                   {{"proxy_connect", 1, "proxy authentication required",
                     "407 Proxy Authentication Required", ""},
                    true}},
                  [](RequestTrace& t) { t.setRoute("fixed", "PROXY p:3128"); }),
       {"failed:    proxy CONNECT (the proxy answered 407 Proxy Authentication Required)",
        "error:     proxy authentication required", "chosen:    PROXY p:3128 (mode fixed)",
        "elapsed:   1000.0 ms (route 0.0 ms, lookup 0.1 ms, connect 0.2 ms, proxy_connect 1.0 "
        "ms)"}},
      {"handshake alert",
       snapshotOf(
           {{{"tls", 2, "tlsv1 alert protocol version", "", "received: protocol version"}, true}}),
       {"failed:    TLS handshake with the origin (TLS alert received: protocol version)",
        "error:     tlsv1 alert protocol version", "elapsed:   1000.0 ms (tls 2.0 ms)"}},
      {"deadline in the handshake",
       snapshotOf({{connect, false}, {{"tls", 999, "i/o timeout", "", ""}, true}},
                  [](RequestTrace& t) { t.deadlineReached(); }),
       {"failed:    deadline reached after 1000.0 ms, during the TLS handshake with the origin",
        "error:     i/o timeout", "elapsed:   1000.0 ms (connect 0.2 ms, tls 999.0 ms)"}},
      {"PAC helper",
       snapshotOf({{{"route", 5, "PAC evaluation ended by signal 9 (code 12166)", "", ""}, true}},
                  [](RequestTrace& t) {
                    t.setRoute("pac", "");
                    t.setHelper({12166, "PAC evaluation ended by signal 9", "ended by signal 9"});
                  }),
       {"failed:    route resolution (proxy settings or PAC script)",
        "error:     PAC evaluation ended by signal 9 (code 12166)",
        "pac:       code 12166, PAC evaluation ended by signal 9 (tarvix-pac ended by signal 9)",
        "chosen:    no route (mode pac)", "elapsed:   1000.0 ms (route 5.0 ms)"}},
  };
  for (const auto& c : kCases) {
    const std::string line = encodeTraceLine(facts, c.trace);
    client::TraceRecord record;
    ASSERT_TRUE(client::parseTraceLine(line, record)) << c.label << ": " << line;
    EXPECT_EQ(record.id, request.ID) << c.label;
    EXPECT_EQ(client::explainProbeFailure(record), c.said) << c.label << ": " << line;
    // Found among other lines by its id.
    client::TraceRecord found;
    EXPECT_TRUE(client::findTraceLine("not a trace line\n" + line + "{}\n", request.ID, found));
    EXPECT_EQ(found.failedPhase, record.failedPhase) << c.label;
  }
  client::TraceRecord none;
  EXPECT_FALSE(client::findTraceLine("", request.ID, none));
  // Denied before it went out: nothing to add to the reply.
  client::TraceRecord denied;
  ASSERT_TRUE(client::parseTraceLine(encodeTraceLine(facts, snapshotOf({})), denied));
  EXPECT_EQ(client::explainProbeFailure(denied), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvix
