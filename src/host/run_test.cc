/*
 * Tests who may start the host and what a run then answers. The first test feeds isCallerOrigin
 * and appOrigin straight from a table. The second builds a FakeProcess for each row from a command
 * line and an optional manifest, passes it to run, and compares the returned status message and
 * the bytes left on standard output. The same status request waits on standard input in each row,
 * so only the arguments and the manifest decide the outcome.
 */
#include "host/run.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/fake/fake_identity_store.h"
#include "platform/fake/fake_random.h"
#include "test_streams.h"
#include "wire/frame_length.h"

namespace tarvix {
namespace {

TEST(CallerOrigin, PatternAndTrailingSlash) {
  struct Case {
    std::string_view origin;
    bool valid;
    // Expected result of appOrigin. Empty means the row does not check it, not that an empty
    // result is expected.
    std::string_view app;
  };
  // The rows pin the pattern at its edges: exactly 32 letters from a to p, so 31, 33 or a q fails,
  // lower case throughout, and at most one trailing slash. The "//" row shows that appOrigin takes
  // off a single slash and leaves the other. The "\n" row catches a matcher whose end anchor
  // tolerates a final newline.
  static const Case kCases[] = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", true,
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", true,
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop//", false,
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      {"chrome-extension://Abcdefghijklmnopabcdefghijklmnop/", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmno/", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnopa", false, ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop\n", false, ""},
      {"CHROME-EXTENSION://abcdefghijklmnopabcdefghijklmnop/", false, ""},
      {"--initialize-device-id", false, ""},
      {"", false, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(isCallerOrigin(c.origin), c.valid) << c.origin;
    if (!c.app.empty()) {
      EXPECT_EQ(appOrigin(c.origin), c.app) << c.origin;
    }
  }
  // appOrigin does not validate: text that is no origin passes through, and a lone slash is
  // stripped to nothing.
  EXPECT_EQ(appOrigin("x"), "x");
  EXPECT_EQ(appOrigin(""), "");
  EXPECT_EQ(appOrigin("/"), "");
}

// The trailing slash matters: AuthorizationOutcomes drops the last character to get the form
// without it.
constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr const char* kExeDir = "/opt/tarvix";

// A process with a command line, one optional manifest beside the
// executable, and standard input holding one status request.
class FakeProcess : public platform::Process {
 public:
  // args includes the program name as its first element. A manifest of nullopt makes openFile
  // report a missing file, which differs from a manifest that is present but malformed.
  FakeProcess(std::vector<std::string> args, std::optional<std::string> manifest)
      : args_(std::move(args)),
        manifest_(std::move(manifest)),
        in_(framed(R"({"version":2,"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                   R"("op":"status"})")) {}

  const std::vector<std::string>& arguments() const override { return args_; }
  StatusOr<std::string> executableDirectory() const override { return std::string(kExeDir); }
  platform::ByteReader& standardInput() override { return in_; }
  platform::ByteWriter& standardOutput() override { return out_; }
  platform::ByteWriter& standardError() override { return err_; }
  // Every variable reads as unset, so the test machine's own environment cannot influence a run.
  std::optional<std::string> environment(std::string_view) const override { return {}; }
  StatusOr<std::unique_ptr<platform::ByteReader>> openFile(const std::string& directory,
                                                           std::string_view name) const override {
    // Directory and name must both match exactly, so a run that looks for the manifest anywhere
    // else fails the authorized rows.
    if (!manifest_ || directory != kExeDir || name != "native-host.json") {
      return Status::error("No such file or directory", platform::kNotFound);
    }
    return std::unique_ptr<platform::ByteReader>(new testing::StringReader(*manifest_, 1000));
  }

  std::string output() { return out_.data(); }

 private:
  std::vector<std::string> args_;
  std::optional<std::string> manifest_;
  testing::StringReader in_;
  testing::StringWriter out_;
  testing::StringWriter err_;
};

TEST(Run, AuthorizationOutcomes) {
  const std::string caller = kCaller;
  const std::string bare = caller.substr(0, caller.size() - 1);
  const std::string listed = R"({"allowed_origins":[")" + caller + R"("]})";
  // The matching entry comes second, after one that is no origin, so a lookup that gives up at the
  // first entry fails.
  const std::string listedBare = R"({"allowed_origins":["x",")" + bare + R"("]})";
  std::string exactly64k = R"({"allowed_origins":[")" + caller + R"("],"pad":")";
  // The 2 keeps room for the closing quote and brace. The text so far is 83 bytes, so 65451
  // letters are added: 83 + 65451 + 2 = 65536.
  exactly64k += std::string(65536 - exactly64k.size() - 2, 'p') + "\"}";
  std::string over64k = exactly64k;
  // Inserting before the closing quote and brace keeps the JSON valid, so the one extra byte is
  // the only reason for this manifest to be refused.
  over64k.insert(over64k.size() - 2, "p");
  const std::string unauthorized = "native messaging caller is unauthorized";
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nullopt: no manifest file
    std::vector<std::string> args;        // after the program name
    std::string failure;                  // empty: authorized, status answered
  };
  // The upper-case and "letter after p" rows list the very caller they pass, so they prove that
  // the caller must fit the pattern even when the manifest names it. The last row shows that the
  // switch is taken as the caller when another argument follows it.
  const Case kCases[] = {
      {"no argument", listed, {}, "native messaging caller is missing"},
      {"listed", listed, {caller}, ""},
      {"caller without slash, entry with", listed, {bare}, ""},
      {"caller with slash, entry without", listedBare, {caller}, ""},
      {"further arguments ignored", listed, {caller, "--parent-window=0", "x"}, ""},
      {"not listed",
       R"({"allowed_origins":["chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/"]})",
       {caller},
       unauthorized},
      {"upper-case caller listed",
       R"({"allowed_origins":["chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"]})",
       {"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"},
       unauthorized},
      {"letter after p listed",
       R"({"allowed_origins":["chrome-extension://qbcdefghijklmnopabcdefghijklmnop/"]})",
       {"chrome-extension://qbcdefghijklmnopabcdefghijklmnop/"},
       unauthorized},
      {"entry is not a pattern", R"({"allowed_origins":["*"]})", {caller}, unauthorized},
      {"manifest missing", std::nullopt, {caller}, unauthorized},
      {"manifest not JSON", "{allowed_origins", {caller}, unauthorized},
      {"manifest two values", listed + listed, {caller}, unauthorized},
      {"origins not a list", R"({"allowed_origins":")" + caller + R"("})", {caller}, unauthorized},
      {"member name case-insensitive",
       R"({"Allowed_Origins":[")" + caller + R"("]})",
       {caller},
       ""},
      {"manifest of 65536 bytes", exactly64k, {caller}, ""},
      {"manifest of 65537 bytes", over64k, {caller}, unauthorized},
      {"switch with a further argument", listed, {"--initialize-device-id", caller}, unauthorized},
  };
  // The id is the one in the request that FakeProcess holds, since a reply carries its request's
  // id.
  const std::string statusReply =
      R"({"version":2,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","ok":true,"message":")"
      R"(Native host connected. Probe and file settings come from managed extension policy."})";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The program name goes first, so the "no argument" row passes a list of one element, not an
    // empty one.
    std::vector<std::string> args{"/opt/tarvix/tarvix-host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    FakeProcess process(args, c.manifest);
    // A new store for each row keeps a key written by one run from showing up in the check of
    // another.
    platform::FakeIdentityStore identity;
    HostResources services;
    services.identity = &identity;
    platform::FakeRandomSource random;
    const Status result = run(process, services, random);
    EXPECT_EQ(result.message(), c.failure);
    // A refused caller must get no bytes at all on standard output, not even an error frame; the
    // reason is only in the returned status.
    EXPECT_EQ(process.output(), c.failure.empty() ? framed(statusReply) : "");
    EXPECT_FALSE(identity.hasKey("SOFTWARE\\Tarvix"));  // never the installer
  }
}

}  // namespace
}  // namespace tarvix
