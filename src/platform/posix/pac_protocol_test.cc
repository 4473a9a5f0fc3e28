#include "platform/posix/pac_protocol.h"

#include <gtest/gtest.h>

namespace tarvix::platform::pac {
namespace {

TEST(PacProtocol, MessagesRoundTrip) {
  Request request;
  request.url = "https://Intranet:8443/";
  request.pacUrl = "http://127.0.0.1:8080/p.pac?v=2";
  request.wpadAuthority = "wpad";
  request.limits.cpuSeconds = 2;
  StatusOr<Request> back = decodeRequest(encodeRequest(request));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->op, Operation::kEvaluate);
  EXPECT_EQ(back->url, request.url);
  EXPECT_EQ(back->pacUrl, request.pacUrl);
  EXPECT_EQ(back->wpadAuthority, "wpad");
  EXPECT_EQ(back->limits.cpuSeconds, 2u);
  EXPECT_EQ(back->limits.scriptBytes, request.limits.scriptBytes);
  EXPECT_EQ(back->limits.wallMilliseconds, request.limits.wallMilliseconds);

  StatusOr<EvaluateReply> ok = decodeEvaluateReply(encodeEvaluateReply({true, "PROXY p:1", 0, ""}));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->answer, "PROXY p:1");
  StatusOr<EvaluateReply> failed =
      decodeEvaluateReply(encodeEvaluateReply({false, "", 12180, "no script"}));
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->code, 12180);
  EXPECT_EQ(failed->message, "no script");

  DesktopReply desktop;
  desktop.available = true;
  desktop.mode = "manual";
  desktop.httpsHost = "127.0.0.1";
  desktop.httpsPort = 3128;
  desktop.ignoreHosts = {"localhost", "127.0.0.0/8", "::1", "bad\nentry"};
  StatusOr<DesktopReply> d = decodeDesktopReply(encodeDesktopReply(desktop));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->available);
  EXPECT_EQ(d->mode, "manual");
  EXPECT_EQ(d->httpsPort, 3128);
  EXPECT_EQ(d->ignoreHosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
  // A bypass list far longer than any route uses arrives whole: the cut is
  // the route's to make, as for every platform string.
  DesktopReply longList = desktop;
  longList.ignoreHosts.clear();
  for (int i = 0; i < 40000; ++i) longList.ignoreHosts.push_back("h" + std::to_string(i) + ".a.b");
  const std::string longMessage = encodeDesktopReply(longList);
  ASSERT_GT(longMessage.size(), 256u * 1024);
  StatusOr<DesktopReply> longBack = decodeDesktopReply(longMessage);
  ASSERT_TRUE(longBack.ok()) << longBack.status().message();
  EXPECT_EQ(longBack->ignoreHosts, longList.ignoreHosts);
  StatusOr<DesktopReply> none = decodeDesktopReply(encodeDesktopReply({}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->available);
}

TEST(PacProtocol, MalformedMessagesAreRefused) {
  const std::string good = encodeEvaluateReply({true, "DIRECT", 0, ""});
  std::string bigField = joinMessage({"ok"});
  bigField[5] = 2;
  bigField += std::string("\x01\x00\x04\x00", 4);  // a length past the end
  const std::string cases[] = {
      "",
      "TPAC",
      good.substr(0, good.size() - 1),  // cut short
      good + "x",                       // trailing bytes
      "XPAC" + good.substr(4),          // magic
      "TPAC\x02" + good.substr(5),      // version
      bigField,
      joinMessage({"ok"}),                                         // one field short
      joinMessage({"fail", "0", "zero code"}),                     // code 0
      joinMessage({"fail", "012", "leading zero"}),                // not canonical
      joinMessage({"fail", "99999999999", "too large"}),           // beyond int
      joinMessage({"maybe", "x"}),                                 // unknown kind
      std::string("TPAC\x01\x11", 6) + std::string(17 * 4, '\0'),  // 17 fields
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(decodeEvaluateReply(c).ok()) << testing::PrintToString(c);
  }
  EXPECT_FALSE(decodeRequest(joinMessage({"evaluate", "u", "p", "w", "1", "2", "3", "4"})).ok());
  EXPECT_FALSE(decodeRequest(joinMessage({"run", "u", "p", "w", "1", "2", "3", "4", "5"})).ok());
  EXPECT_FALSE(
      decodeRequest(joinMessage({"evaluate", "u", "p", "w", "1", "2", "3", "3601", "5"})).ok());
  EXPECT_FALSE(
      decodeRequest(joinMessage({"evaluate", "u", "p", "w", "1", "2", "3", "-1", "5"})).ok());
  EXPECT_TRUE(
      decodeRequest(joinMessage({"evaluate", "u", "p", "w", "1", "2", "3", "0", "5"})).ok());
  EXPECT_FALSE(decodeDesktopReply(joinMessage({"settings", "auto", "", "", "65536", ""})).ok());
  // Past the message limit, however the fields are laid out.
  EXPECT_FALSE(decodeDesktopReply(joinMessage({"settings", "manual", "", "p", "1",
                                               std::string(kMaxMessageBytes, 'h')}))
                   .ok());
}

// A reader of a stream of messages learns where each one ends from its
// start alone, and refuses a start that cannot be a message.
TEST(PacProtocol, MessageLengthFromTheStartOfAStream) {
  Request request;
  request.url = "https://a.example/";
  request.pacUrl = "http://127.0.0.1:1/p.pac";
  for (const std::string& message :
       {encodeRequest(request), joinMessage({}), encodeEvaluateReply({true, "DIRECT", 0, ""})}) {
    for (size_t n = 0; n < message.size(); ++n) {
      const StatusOr<size_t> partial = messageLength(message.substr(0, n));
      ASSERT_TRUE(partial.ok()) << n;
      EXPECT_EQ(*partial, 0u) << n;
    }
    EXPECT_EQ(messageLength(message).value(), message.size());
    // The next message's bytes do not change where this one ends.
    EXPECT_EQ(messageLength(message + message).value(), message.size());
  }
  std::string tooLong = joinMessage({"x"});
  tooLong.replace(6, 4, std::string("\xFF\xFF\xFF\x7F", 4));  // a field of 2 GiB
  const std::string bad[] = {
      "X", "TPAX", "TPAC\x02", std::string("TPAC\x01\x11", 6), tooLong,
  };
  for (const std::string& b : bad) {
    EXPECT_FALSE(messageLength(b).ok()) << testing::PrintToString(b);
  }
}

// A diagnostic evaluation is asked for by its own operation name, so that
// the host's requests stay byte for byte what they were; its answer carries
// bounded lists, and a reader refuses lists past the bounds.
TEST(PacProtocol, DiagnosticEvaluation) {
  Request request;
  request.url = "https://a.example/";
  request.pacUrl = "http://127.0.0.1:1/p.pac";
  const std::string plain = encodeRequest(request);
  EXPECT_FALSE(decodeRequest(plain).value().diagnostic);
  EXPECT_EQ(plain.find("diagnostic"), std::string::npos);
  request.diagnostic = true;
  StatusOr<Request> back = decodeRequest(encodeRequest(request));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->diagnostic);
  EXPECT_EQ(back->op, Operation::kEvaluate);

  DiagnosticReply reply;
  reply.result = {false, "", 12166, "script failed: SyntaxError: parse error"};
  Diagnostics& d = reply.diagnostics;
  d.scriptUrl = request.pacUrl;
  d.fetched = true;
  d.scriptBytes = 42;
  d.scriptSha256 = std::string(64, 'a');
  d.syntaxError = true;
  recordEntry(d.alerts, d.dropped, "two\nlines");
  recordEntry(d.alerts, d.dropped, std::string(kMaxTraceEntryBytes + 10, 'x'));
  recordEntry(d.alerts, d.dropped, std::string(kMaxTraceEntryBytes - 1, 'y') + "\xC3\xA9");
  for (size_t i = 0; i < kMaxTraceEntries + 3; ++i) {
    recordEntry(d.calls, d.dropped, "myIpAddress() = 192.0.2." + std::to_string(i));
  }
  EXPECT_EQ(d.alerts[0], "two lines");
  EXPECT_EQ(d.alerts[1].size(), kMaxTraceEntryBytes);
  EXPECT_EQ(d.alerts[2], std::string(kMaxTraceEntryBytes - 1, 'y'));  // not cut inside é
  EXPECT_EQ(d.calls.size(), kMaxTraceEntries);
  EXPECT_EQ(d.dropped, 3u);

  StatusOr<DiagnosticReply> got = decodeDiagnosticReply(encodeDiagnosticReply(reply));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_FALSE(got->result.ok);
  EXPECT_EQ(got->result.code, 12166);
  EXPECT_EQ(got->result.message, reply.result.message);
  EXPECT_EQ(got->diagnostics.scriptUrl, d.scriptUrl);
  EXPECT_TRUE(got->diagnostics.fetched);
  EXPECT_EQ(got->diagnostics.scriptBytes, 42u);
  EXPECT_TRUE(got->diagnostics.syntaxError);
  EXPECT_EQ(got->diagnostics.alerts, d.alerts);
  EXPECT_EQ(got->diagnostics.calls, d.calls);
  EXPECT_EQ(got->diagnostics.dropped, 3u);

  DiagnosticReply ok;
  ok.result = {true, "PROXY p:3128", 0, ""};
  got = decodeDiagnosticReply(encodeDiagnosticReply(ok));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->result.ok);
  EXPECT_EQ(got->result.answer, "PROXY p:3128");
  // The host's reader does not take a diagnostic answer for its own.
  EXPECT_FALSE(decodeEvaluateReply(encodeDiagnosticReply(ok)).ok());

  // Lists past their bounds, a bad digest, a success with a code.
  // An alert of no text is carried too.
  DiagnosticReply empty;
  empty.result = {true, "DIRECT", 0, ""};
  empty.diagnostics.alerts = {""};
  got = decodeDiagnosticReply(encodeDiagnosticReply(empty));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->diagnostics.alerts, std::vector<std::string>{""});

  std::string many;
  for (size_t i = 0; i <= kMaxTraceEntries; ++i) many += "a\n";
  const std::string bad[] = {
      joinMessage({"diagnostic", "ok", "0", "DIRECT", "", "0", "0", "", "0", many, "", "0"}),
      joinMessage({"diagnostic", "ok", "0", "DIRECT", "", "0", "0", "", "0",
                   std::string(kMaxTraceEntryBytes + 1, 'a') + "\n", "", "0"}),
      // An entry without its line break.
      joinMessage({"diagnostic", "ok", "0", "DIRECT", "", "0", "0", "", "0", "a", "", "0"}),
      joinMessage({"diagnostic", "ok", "0", "DIRECT", "", "0", "0", "XYZ", "0", "", "", "0"}),
      joinMessage({"diagnostic", "ok", "12166", "DIRECT", "", "0", "0", "", "0", "", "", "0"}),
      joinMessage({"diagnostic", "fail", "0", "m", "", "0", "0", "", "0", "", "", "0"}),
  };
  for (const std::string& b : bad) EXPECT_FALSE(decodeDiagnosticReply(b).ok());
}

}  // namespace
}  // namespace tarvix::platform::pac
