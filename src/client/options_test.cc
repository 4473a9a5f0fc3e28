#include "client/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tarvix::client {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ClientOptions, RequestsBuiltFromArguments) {
  const std::string batchPath = ::testing::TempDir() + "/client_options_batch.json";
  std::ofstream(batchPath, std::ios::binary) << "{\"schemaVersion\": 1}\n";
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
      {{"probe", "https://a.example:8443", "--allow", "https://*.a.example:*", "--allow", "*",
        "--route", "fixed", "--proxy", "http://127.0.0.1:3128", "--allow-direct", "--timeout",
        "500"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example:8443","timeoutMs":500,)"
       R"("allowOrigins":["https://*.a.example:*","*"],"route":{"mode":"fixed",)"
       R"("proxyUrl":"http://127.0.0.1:3128","allowDirect":true}})"},
      {{"probe", "https://a.example", "--route", "pac", "--pac", "http://127.0.0.1/p.pac"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example","timeoutMs":10000,)"
       R"("allowOrigins":["https://a.example"],"route":{"mode":"pac",)"
       R"("pacUrl":"http://127.0.0.1/p.pac","allowDirect":false}})"},
      {{"probe", "--timeout=2500", "https://a.example", "--proxy=https://p.example:8443"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example","timeoutMs":2500,)"
       R"("allowOrigins":["https://a.example"],"route":{"mode":"fixed",)"
       R"("proxyUrl":"https://p.example:8443","allowDirect":false}})"},
      {{"probe", "https://a.example", "--pac", "http://127.0.0.1/p.pac", "--allow-direct"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example","timeoutMs":10000,)"
       R"("allowOrigins":["https://a.example"],"route":{"mode":"pac",)"
       R"("pacUrl":"http://127.0.0.1/p.pac","allowDirect":true}})"},
      {{"probe", "https://a.example", "--route", "direct"},
       R"({"version":2,"id":"ID","op":"probe","origin":"https://a.example","timeoutMs":10000,)"
       R"("allowOrigins":["https://a.example"],"route":{"mode":"direct","allowDirect":true}})"},
      {{"append", "--file", "r.jsonl", batchPath},
       "{\"version\":2,\"id\":\"ID\",\"op\":\"append\",\"filename\":\"r.jsonl\","
       "\"retentionDays\":7,\"batch\":{"
       "\"schemaVersion\": 1}\n}"},
      {{"append", "--file=r.jsonl", "--dir=Acme/R", "--retention=3", "--", batchPath},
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

TEST(ClientOptions, UsageErrorsNameTheArgument) {
  const std::string notJson = ::testing::TempDir() + "/client_options_not_json.json";
  std::ofstream(notJson) << "{} {}";
  // One byte more than a frame can carry; only its size is looked at.
  const std::string tooLarge = ::testing::TempDir() + "/client_options_too_large.json";
  std::ofstream(tooLarge) << std::string(819201, ' ');
  const std::string batch = ::testing::TempDir() + "/client_options_batch2.json";
  std::ofstream(batch) << "{}";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{}, "no subcommand given"},
      {{"--json"}, "no subcommand given"},
      {{"stat"}, "unknown subcommand \"stat\""},
      {{"--verbose", "status"}, "unknown option --verbose"},
      {{"-x", "status"}, "unknown option -x"},
      {{"--json=yes", "status"}, "--json takes no value"},
      {{"status", "--json=1"}, "--json takes no value"},
      {{"status", "--host"}, "--host needs a value"},
      {{"status", "--host="}, "--host needs a path"},
      {{"status", "extra"}, "status takes no operand"},
      {{"status", "--allow-direct"}, "unknown option --allow-direct"},
      {{"status", "--caller", "chrome-extension://abc"},
       "--caller \"chrome-extension://abc\" is not an extension origin (chrome-extension:// and "
       "32 letters a to p)"},
      {{"--caller=https://a.example", "status"},
       "--caller \"https://a.example\" is not an extension origin (chrome-extension:// and 32 "
       "letters a to p)"},
      {{"probe"}, "probe takes one ORIGIN"},
      {{"probe", "https://a", "https://b"}, "probe takes one ORIGIN"},
      {{"probe", "http://a.example"},
       "ORIGIN \"http://a.example\" is not an HTTPS origin (expected an HTTPS origin)"},
      {{"probe", "https://a.example:70000"},
       "ORIGIN \"https://a.example:70000\" is not an HTTPS origin (invalid port)"},
      {{"probe", "https://a_b.example"},
       "ORIGIN \"https://a_b.example\" is not an HTTPS origin (invalid host)"},
      {{"probe", "https://a", "--allow", "https://a*.example"},
       "--allow \"https://a*.example\" is not a scope: misplaced wildcard"},
      {{"probe", "https://a", "--route", "auto"},
       "--route is direct, fixed, pac or system, not \"auto\""},
      {{"probe", "https://a", "--route=fixed"}, "--route fixed needs --proxy URL"},
      {{"probe", "https://a", "--route", "pac"}, "--route pac needs --pac URL"},
      {{"probe", "https://a", "--route", "direct", "--proxy", "http://p:3128"},
       "--proxy belongs to --route fixed, not --route direct"},
      {{"probe", "https://a", "--route", "system", "--pac", "http://p/x.pac"},
       "--pac belongs to --route pac, not --route system"},
      {{"probe", "https://a", "--proxy", "socks5://p:1080"},
       "--proxy \"socks5://p:1080\" is not a proxy URL (http:// or https://, a host and a port, "
       "no user, path or query)"},
      {{"probe", "https://a", "--proxy", "http://user@p:3128"},
       "--proxy \"http://user@p:3128\" is not a proxy URL (http:// or https://, a host and a "
       "port, no user, path or query)"},
      {{"probe", "https://a", "--proxy", "http://p:99999999999"},
       "--proxy \"http://p:99999999999\" has no valid port (1..65535)"},
      {{"probe", "https://a", "--proxy", "http://p:0"},
       "--proxy \"http://p:0\" has no valid port (1..65535)"},
      {{"probe", "https://a", "--pac", "file:///etc/x.pac"},
       "--pac \"file:///etc/x.pac\" is not a PAC script URL (http:// or https://)"},
      {{"probe", "https://a", "--timeout", "5s"}, "--timeout needs a number, not \"5s\""},
      {{"probe", "https://a", "--timeout"}, "--timeout needs a value"},
      {{"probe", "https://a", "--timeout", "-5"},
       "--timeout -5 is outside the allowed range 500..15000 ms"},
      {{"probe", "https://a", "--timeout=499"},
       "--timeout 499 is outside the allowed range 500..15000 ms"},
      {{"probe", "https://a", "--timeout", "15001"},
       "--timeout 15001 is outside the allowed range 500..15000 ms"},
      {{"probe", "https://a", "--timeout", "9223372036854775808"},
       "--timeout needs a number, not \"9223372036854775808\""},
      {{"probe", "https://a", "--file", "r.jsonl"}, "unknown option --file"},
      {{"probe", "https://a", "--verbose"}, "unknown option --verbose"},
      {{"append", batch}, "append needs --file NAME"},
      {{"append", "--file", "r.jsonl"}, "append takes one BATCH-FILE"},
      {{"append", "--file", "r.jsonl", "--route", "direct", batch}, "unknown option --route"},
      {{"append", "--file", "report.txt", batch},
       "--file \"report.txt\" is not a report name (7 to 70 letters, digits, \".\", \"_\" or "
       "\"-\", starting with a letter or digit and ending in \".jsonl\")"},
      {{"append", "--file", "../x.jsonl", batch},
       "--file \"../x.jsonl\" is not a report name (7 to 70 letters, digits, \".\", \"_\" or "
       "\"-\", starting with a letter or digit and ending in \".jsonl\")"},
      {{"append", "--file", "r.jsonl", "--dir", "/abs", batch},
       "--dir \"/abs\" is not a relative report directory (a relative path of names without "
       "<>:\"|?*, no device names, none ending in \".\" or \" \")"},
      {{"append", "--file", "r.jsonl", "--dir", "a/con/b", batch},
       "--dir \"a/con/b\" is not a relative report directory (a relative path of names without "
       "<>:\"|?*, no device names, none ending in \".\" or \" \")"},
      {{"append", "--file", "r.jsonl", "--retention", "0", batch},
       "--retention 0 is outside the allowed range 1..365 days"},
      {{"append", "--file", "r.jsonl", "--retention=366", batch},
       "--retention 366 is outside the allowed range 1..365 days"},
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
  std::remove(batch.c_str());
}

TEST(ClientOptions, CommonOptionsHelpAndTheEndOfOptions) {
  const struct {
    std::vector<std::string> args;
    bool json;
    std::string host;
    std::string caller;
    bool help;
    std::string origin;  // for a probe
  } kCases[] = {
      {{"--json", "status"}, true, "", "", false, ""},
      {{"status", "--json"}, true, "", "", false, ""},
      {{"--host=/x/h", "status"}, false, "/x/h", "", false, ""},
      {{"status", "--host", "/x/h"}, false, "/x/h", "", false, ""},
      {{"--caller", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "status"},
       false,
       "",
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
       false,
       ""},
      {{"probe", "--help"}, false, "", "", true, ""},
      {{"probe", "-h"}, false, "", "", true, ""},
      {{"--help", "append"}, false, "", "", true, ""},
      // Help wins over values that are wrong or missing.
      {{"append", "--help", "--retention", "0"}, false, "", "", true, ""},
      // An option's value may start with "-" and look like an option.
      {{"probe", "https://a.example", "--host", "--json"},
       false,
       "--json",
       "",
       false,
       "https://a.example"},
      // After "--" every word is an operand.
      {{"probe", "--json", "--", "https://a.example"}, true, "", "", false, "https://a.example"},
  };
  for (const auto& c : kCases) {
    Command command;
    const Status s = parseOptions(c.args, command);
    ASSERT_TRUE(s.ok()) << ::testing::PrintToString(c.args) << ": " << s.message();
    EXPECT_EQ(command.global.json, c.json) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.global.hostPath, c.host) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.global.caller, c.caller) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.global.help, c.help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.origin, c.origin) << ::testing::PrintToString(c.args);
  }
  // "--" keeps a word that looks like an option from being one.
  Command command;
  EXPECT_EQ(parseOptions({"probe", "https://a.example", "--", "--json"}, command).message(),
            "probe takes one ORIGIN");
  EXPECT_FALSE(command.global.json);
}

TEST(ClientOptions, TheClientsOwnWaitIsTheHostsBoundAndAMargin) {
  const struct {
    std::vector<std::string> args;
    int waitMs;
  } kCases[] = {
      {{"probe", "https://a"}, 20000},
      {{"probe", "https://a", "--timeout", "500"}, 10500},
      {{"probe", "https://a", "--timeout", "15000"}, 25000},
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
