#include "client/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tarvix::client {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ClientOptions, RequestsBuiltFromArguments) {
  const std::string batchPath = ::testing::TempDir() + "/client_options_batch.json";
  std::ofstream(batchPath) << "{\"schemaVersion\": 1}\n";
  const struct {
    std::vector<std::string> args;
    const char* request;
  } kCases[] = {
      {{"status"}, R"({"version":2,"id":"ID","op":"status"})"},
      {{"--json", "status", "--host", "/x/tarvix-host"},
       R"({"version":2,"id":"ID","op":"status"})"},
      {{"probe", "https://a.example"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example","timeoutMs":10000,)"
       R"("allowOrigins":["https://a.example"],"route":{"mode":"system","allowDirect":false}})"},
      {{"probe", "https://a.example:8443", "--allow", "https://*.example:*", "--allow", "*",
        "--route", "fixed", "--proxy", "http://127.0.0.1:3128", "--allow-direct", "--timeout",
        "500"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example:8443","timeoutMs":500,)"
       R"("allowOrigins":["https://*.example:*","*"],"route":{"mode":"fixed",)"
       R"("proxyUrl":"http://127.0.0.1:3128","allowDirect":true}})"},
      {{"probe", "https://a.example", "--route", "pac", "--pac", "http://127.0.0.1/p.pac"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example","timeoutMs":10000,)"
       R"("allowOrigins":["https://a.example"],"route":{"mode":"pac",)"
       R"("pacUrl":"http://127.0.0.1/p.pac","allowDirect":false}})"},
      {{"append", "--file", "r.jsonl", batchPath},
       "{\"version\":2,\"id\":\"ID\",\"op\":\"append\",\"filename\":\"r.jsonl\","
       "\"retentionDays\":7,\"batch\":{"
       "\"schemaVersion\": 1}\n}"},
      {{"append", "--file", "r.jsonl", "--dir", "Acme/R", "--retention", "3", batchPath},
       "{\"version\":2,\"id\":\"ID\",\"op\":\"append\",\"reportDirectory\":\"Acme/R\","
       "\"filename\":\"r.jsonl\",\"retentionDays\":3,\"batch\":{\"schemaVersion\": 1}\n}"},
  };
  for (const auto& c : kCases) {
    Command command;
    const Status s = parseOptions(c.args, command);
    ASSERT_TRUE(s.ok()) << ::testing::PrintToString(c.args) << ": " << s.message();
    std::string expected = c.request;
    expected.replace(expected.find("ID"), 2, kId);
    EXPECT_EQ(buildRequest(command, kId), expected) << ::testing::PrintToString(c.args);
  }
  std::remove(batchPath.c_str());
}

TEST(ClientOptions, UsageErrors) {
  const std::string notJson = ::testing::TempDir() + "/client_options_not_json.json";
  std::ofstream(notJson) << "{} {}";
  // One byte more than a frame can carry; only its size is looked at.
  const std::string tooLarge = ::testing::TempDir() + "/client_options_too_large.json";
  std::ofstream(tooLarge) << std::string(819201, ' ');
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{}, "no operation given"},
      {{"--json"}, "no operation given"},
      {{"stat"}, "unknown operation \"stat\""},
      {{"status", "extra"}, "status takes no operand"},
      {{"status", "--allow-direct"}, "status takes no option"},
      {{"probe"}, "probe takes one ORIGIN"},
      {{"probe", "https://a", "https://b"}, "probe takes one ORIGIN"},
      {{"probe", "https://a", "--route", "auto"},
       "--route is direct, fixed, pac or system, not \"auto\""},
      {{"probe", "https://a", "--timeout", "5s"}, "--timeout needs a number, not \"5s\""},
      {{"probe", "https://a", "--timeout"}, "--timeout needs a value"},
      {{"probe", "https://a", "--timeout", "9223372036854775808"},
       "--timeout needs a number, not \"9223372036854775808\""},
      {{"probe", "https://a", "--file", "r.jsonl"},
       "--file, --dir and --retention belong to append"},
      {{"probe", "https://a", "--verbose"}, "unknown option --verbose"},
      {{"append", "b.json"}, "append needs --file NAME"},
      {{"append", "--file", "r.jsonl"}, "append takes one BATCH-FILE"},
      {{"append", "--file", "r.jsonl", "--route", "direct", "b.json"},
       "probe options do not apply to append"},
      {{"append", "--file", "r.jsonl", "/nonexistent/b.json"},
       "cannot read batch file /nonexistent/b.json"},
      {{"append", "--file", "r.jsonl", notJson},
       "batch file " + notJson + " does not hold one JSON value"},
      {{"append", "--file", "r.jsonl", tooLarge},
       "batch file " + tooLarge + " is larger than 819200 bytes"},
  };
  for (const auto& c : kCases) {
    Command command;
    const Status s = parseOptions(c.args, command);
    EXPECT_EQ(s.ok() ? "<ok>" : s.message(), c.message) << ::testing::PrintToString(c.args);
  }
  std::remove(notJson.c_str());
  std::remove(tooLarge.c_str());
}

TEST(ClientOptions, TheClientsOwnWaitStaysWithinTheHostsBoundsForEveryNumber) {
  // The number goes to the host as given (outside 500 to 15000 the host
  // denies the probe at once); the client's own wait must neither overflow
  // nor turn negative.
  const struct {
    std::vector<std::string> args;
    int waitMs;
  } kCases[] = {
      {{"probe", "https://a"}, 20000},
      {{"probe", "https://a", "--timeout", "500"}, 10500},
      {{"probe", "https://a", "--timeout", "15000"}, 25000},
      {{"probe", "https://a", "--timeout", "15001"}, 25000},
      {{"probe", "https://a", "--timeout", "2147483647"}, 25000},
      {{"probe", "https://a", "--timeout", "2147483648"}, 25000},
      {{"probe", "https://a", "--timeout", "9223372036854775807"}, 25000},
      {{"probe", "https://a", "--timeout", "0"}, 10000},
      {{"probe", "https://a", "--timeout", "-1"}, 10000},
      {{"probe", "https://a", "--timeout", "-9223372036854775808"}, 10000},
      {{"status"}, 16000},
  };
  for (const auto& c : kCases) {
    Command command;
    const Status s = parseOptions(c.args, command);
    ASSERT_TRUE(s.ok()) << ::testing::PrintToString(c.args) << ": " << s.message();
    EXPECT_EQ(exchangeTimeoutMs(command), c.waitMs) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tarvix::client
