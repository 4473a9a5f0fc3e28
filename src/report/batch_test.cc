/*
 * Checks validateBatch, reportLine and parseRfc3339 against tables of inputs and expected results.
 * Small helpers splice extra members or events into a batch that is otherwise accepted, so many
 * rows differ from a good batch in just the point they test. The spliced members come after the
 * ids and before the events, so several rows also depend on a later member winning over an earlier
 * one. The validateBatch rows compare message text, which pins down which of the two errors is
 * returned.
 */
#include "report/batch.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::report {
namespace {

// The ids avoid capital letters on purpose: a row below expects a batch id that ends in a capital
// A to be refused.
constexpr const char* kBatchId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kReporterId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kEventId = "99999999-8888-4777-8666-555555555555";

// `members` goes straight after the "type" value, so it must bring its own leading comma, as in
// `,"comment":"x"`.
std::string event(std::string_view members = "") {
  return std::string(R"({"eventId":")") + kEventId + R"(","type":"observation")" +
         std::string(members) + "}";
}

// `members` needs a leading comma too. A "batchId" given here overrides the valid one before it,
// whereas an "events" given here is itself overridden by the list that follows.
std::string batchWith(std::string_view members, std::string_view events) {
  return std::string(R"({"schemaVersion":1,"batchId":")") + kBatchId + R"(","reporterId":")" +
         kReporterId + "\"" + std::string(members) + R"(,"events":[)" + std::string(events) + "]}";
}

std::string batchWithEvents(std::string_view events) { return batchWith("", events); }

// The `n` events share one event id, which works because validateBatch accepts repeated ids. A
// comma precedes each event but the first, and 0 gives empty text.
std::string events(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + event();
  return out;
}

// Pads a valid batch with spaces after its value to exactly `size` bytes.
std::string padded(size_t size) {
  // `size` must be at least the length of the unpadded batch; a smaller one would make the
  // unsigned subtraction below wrap round to a huge count.
  std::string b = batchWithEvents(event());
  b.append(size - b.size(), ' ');
  return b;
}

TEST(ValidateBatchTest, MessagesInOrder) {
  const std::string ok = batchWithEvents(event());
  // Cut just before the comma of "events", so the closing brace is gone as well and each row using
  // this text has to add one.
  const std::string noEvents = ok.substr(0, ok.find(",\"events\""));
  static const char* kAccepted = "";
  // The schema rows replace the first 18 characters of `ok`, which are `{"schemaVersion":1`, so
  // `ok.substr(18)` resumes at the comma before "batchId". Changing the start of batchWith would
  // break them. 1.0 and 1e0 are refused although they equal 1, because the field is decoded as an
  // integer. The padded rows sit on either side of the size limit: trailing spaces count towards
  // it although they are outside the JSON value.
  const struct {
    std::string raw;
    const char* message;
  } cases[] = {
      {ok, kAccepted},
      {padded(262144), kAccepted},
      {padded(262145), "invalid report batch"},
      {"", "invalid report batch"},
      {"   ", "invalid report batch"},
      {"null", "invalid report batch"},
      {"[]", "invalid report batch"},
      {"\"text\"", "invalid report batch"},
      {ok + ok, "invalid report batch"},
      {ok + "x", "invalid report batch"},
      {ok.substr(0, ok.size() - 1), "invalid report batch"},
      // Schema version.
      {R"({"schemaVersion":2)" + ok.substr(18), "invalid report batch"},
      {R"({"schemaVersion":1.0)" + ok.substr(18), "invalid report batch"},
      {R"({"schemaVersion":1e0)" + ok.substr(18), "invalid report batch"},
      {R"({"schemaVersion":"1")" + ok.substr(18), "invalid report batch"},
      {R"({"schemaVersion":null)" + ok.substr(18), "invalid report batch"},
      {R"({"SCHEMAVERSION":1)" + ok.substr(18), kAccepted},
      // Ids.
      {batchWith(R"(,"batchId":"11111111-2222-4333-8444-55555555555A")", event()),
       "invalid report batch"},
      {batchWith(R"(,"reporterId":"not-a-uuid")", event()), "invalid report batch"},
      {batchWith(R"(,"reporterId":null)", event()), kAccepted},  // null leaves the value
      {batchWith(R"(,"BatchId":"00000000-0000-4000-8000-000000000000")", event()), kAccepted},
      {batchWith(R"(,"batchId":7)", event()), "invalid report batch"},
      // Undeclared members are refused at the top level only.
      {batchWith(R"(,"comment":"x")", event()), "invalid report batch"},
      {batchWithEvents(event(R"(,"comment":"x","nested":{"a":[1,{"b":null}]})")), kAccepted},
      // Optional members.
      {batchWith(
           R"(,"browser":{"name":"x","v":null},"ruleSetVersion":"r","rootSnapshotVersion":null)",
           event()),
       kAccepted},
      {batchWith(R"(,"browser":{"name":1})", event()), "invalid report batch"},
      {batchWith(R"(,"browser":[])", event()), "invalid report batch"},
      {batchWith(R"(,"ruleSetVersion":3)", event()), "invalid report batch"},
      {batchWith(R"(,"sentAt":null)", event()), kAccepted},
      {batchWith(R"(,"sentAt":"2026-12-16T08:43:22.123Z")", event()), kAccepted},
      {batchWith(R"(,"sentAt":"2026-12-16T08:43:22+01:00")", event()), kAccepted},
      {batchWith(R"(,"sentAt":"yesterday")", event()), "invalid report batch"},
      {batchWith(R"(,"sentAt":"2026-02-30T08:43:22Z")", event()), "invalid report batch"},
      {batchWith(R"(,"sentAt":1765000000)", event()), "invalid report batch"},
      // Event count.
      {batchWithEvents(""), "invalid report batch"},
      {noEvents + "}", "invalid report batch"},
      {noEvents + R"(,"events":null})", "invalid report batch"},
      {batchWith(R"(,"events":null)", event()), kAccepted},  // the later member wins
      {batchWithEvents(events(100)), kAccepted},
      {batchWithEvents(events(101)), "invalid report batch"},
      {batchWithEvents("5"), "invalid report batch"},
      {batchWithEvents("null"), "invalid report event"},
      // Events.
      {batchWithEvents(R"({"type":"observation"})"), "invalid report event"},
      {batchWithEvents(R"({"EventId":")" + std::string(kEventId) + R"(","type":"coverage"})"),
       "invalid report event"},
      {batchWithEvents(R"({"eventId":null,"type":"coverage"})"), "invalid report event"},
      {batchWithEvents(R"({"eventId":5,"type":"coverage"})"), "invalid report event"},
      {batchWithEvents(R"({"eventId":["x"],"type":"coverage"})"), "invalid report event"},
      {batchWithEvents(R"({"eventId":")" + std::string(kEventId) + R"("})"),
       "invalid report event"},
      {batchWithEvents(R"({"eventId":")" + std::string(kEventId) + R"(","type":"Observation"})"),
       "invalid report event"},
      {batchWithEvents(R"({"eventId":")" + std::string(kEventId) + R"(","type":"coverage"})"),
       kAccepted},
      {batchWithEvents(R"({"eventId":")" + std::string(kEventId) + R"(","type":"cover\u0061ge"})"),
       kAccepted},
      {batchWithEvents(event() + "," + R"({"eventId":"x","type":"coverage"})" + "," +
                       R"({"type":"bogus"})"),
       "invalid report event"},
      {batchWithEvents(event() + "," + event()), kAccepted},  // the same event id twice
  };
  for (const auto& c : cases) {
    StatusOr<WireBatch> got = validateBatch(c.raw);
    const std::string message = got.ok() ? "" : got.status().message();
    // The input is cut to 300 bytes because the padded rows would otherwise print over 262000
    // characters on a failure.
    EXPECT_EQ(message, c.message) << c.raw.substr(0, 300);
  }
}

// The batch holds three batch ids: the constant, one ending in 1, and one ending in 2 under the
// name "BATCHID". Top-level names match without regard to case, so all three fill the same field
// and the last stays. The other checks show that the neighbouring fields are untouched.
TEST(ValidateBatchTest, RepeatedMembersTakeTheLastValue) {
  auto got = validateBatch(batchWith(
      R"(,"batchId":"00000000-0000-4000-8000-000000000001","BATCHID":"00000000-0000-4000-8000-000000000002")",
      event()));
  // Has to stop the test on failure, since the lines below read the value through `got`.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->BatchID, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(got->ReporterID, kReporterId);
  EXPECT_EQ(got->Events.size(), 1u);
}

TEST(ReportLineTest, WhitespaceOutsideStringsIsDropped) {
  const struct {
    const char* raw;
    const char* line;
  } kCases[] = {
      {"{\n  \"a\" : [ 1 ,\t2.50e+3 ] ,\r\n  \"b\":\"two  spaces\"\n}\n",
       "{\"a\":[1,2.50e+3],\"b\":\"two  spaces\"}\n"},
      {R"({ "k" : "\u00e9 \" \\ " , "k" : null })", R"({"k":"\u00e9 \" \\ ","k":null})"
                                                    "\n"},
      {"{\"bad\":\"\xFF \xC3\"}", "{\"bad\":\"\xFF \xC3\"}\n"},
      {"  [ true , false , null , { } , [ ] ]  ", "[true,false,null,{},[]]\n"},
  };
  for (const auto& c : kCases) {
    auto line = reportLine(c.raw);
    ASSERT_TRUE(line.ok()) << c.raw;
    EXPECT_EQ(line.value(), c.line) << c.raw;
  }
  EXPECT_FALSE(reportLine("{\"a\":\"open").ok());
  // The last quotation mark is escaped, so the scan steps over it with its backslash and reaches
  // the end without a closing one. Taking it for the end of the string would make this input
  // succeed.
  EXPECT_FALSE(reportLine("{\"a\":\"ends in escape\\\"").ok());
}

TEST(ParseRfc3339Test, FormsAndValues) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2026) / 12 / 16) + hours(8) + minutes(43) + seconds(22);
  // The two offset rows reach `base` from either side: 09:43:22 less 60 minutes, and 07:13:22 plus
  // 90. The row with ten fraction digits loses its last one, leaving 123456789 without rounding.
  // 29 February is accepted for 2024 and refused for 2026. The remaining refusals each break one
  // rule, such as a one-digit hour, no offset, an offset without a colon, or text after the "Z".
  const struct {
    const char* text;
    std::optional<PointInTime> when;
  } kCases[] = {
      {"2026-12-16T08:43:22Z", PointInTime{base, 0}},
      {"2026-12-16t08:43:22z", PointInTime{base, 0}},
      {"2026-12-16T08:43:22.5Z", PointInTime{base, 500000000}},
      {"2026-12-16T08:43:22.1234567891Z", PointInTime{base, 123456789}},
      {"2026-12-16T09:43:22+01:00", PointInTime{base, 0}},
      {"2026-12-16T07:13:22-01:30", PointInTime{base, 0}},
      {"2024-02-29T00:00:00Z", PointInTime{sys_days(year(2024) / 2 / 29), 0}},
      // Far from 1970: beyond what 64 bits of nanoseconds can hold.
      {"9999-12-31T23:59:59.999999999Z",
       PointInTime{sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59),
                   999999999}},
      {"0000-01-01T00:00:00Z", PointInTime{sys_days(year(0) / 1 / 1), 0}},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-12-16 08:43:22Z", std::nullopt},
      {"2026-12-16T8:43:22Z", std::nullopt},
      {"2026-12-16T08:43:22", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T08:60:00Z", std::nullopt},
      {"2026-12-16T08:43:60Z", std::nullopt},
      {"2026-13-16T08:43:22Z", std::nullopt},
      {"2026-12-16T08:43:22.Z", std::nullopt},
      {"2026-12-16T08:43:22+24:00", std::nullopt},
      {"2026-12-16T08:43:22+0100", std::nullopt},
      {"2026-12-16T08:43:22Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Compares optionals, so a refused text must give nullopt, and an accepted one must match in
    // both seconds and nanoseconds.
    EXPECT_EQ(parseRfc3339(c.text), c.when) << c.text;
  }
}

}  // namespace
}  // namespace tarvix::report
