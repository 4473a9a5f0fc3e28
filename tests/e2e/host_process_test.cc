// The built host over real pipes: modes, authorization, framing failures,
// status in each identity state, and the end of input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "e2e/harness/host_harness.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvix::e2e {
namespace {

namespace fs = std::filesystem;

// Default id for requests and expected replies alike, so a reply matches only if the host echoes
// the id it was sent.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kStatusText =
    "Native host connected. Probe and file settings come from managed extension policy.";

// Returns the bare JSON body. The length prefix is added afterwards, by framed() for a prepared
// input or by sendFrame() for a live process.
std::string statusRequest(const std::string& id = kId) {
  return R"({"version":2,"id":")" + id + R"(","op":"status"})";
}

// Replies are compared as whole strings, so the member order here is part of what the tests
// require: deviceId first, then version, id, ok and message. An empty deviceId leaves the member
// out altogether, which is how a host without a usable identity answers.
std::string statusReply(const std::string& deviceId, const std::string& id = kId) {
  std::string out = "{";
  if (!deviceId.empty()) out += R"("deviceId":")" + deviceId + R"(",)";
  return out + R"("version":2,"id":")" + id + R"(","ok":true,"message":")" + kStatusText + R"("})";
}

// Stores text as UTF-16LE by putting a zero byte after each character, which holds for ASCII text
// only. A 36-character id gives 72 bytes, or 74 with the terminator.
void writeIdentity(const HostDir& dir, uint32_t type, const std::string& text, bool nul) {
  std::string bytes;
  for (char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  // The terminator is one UTF-16 unit, hence two zero bytes.
  if (nul) bytes.append(2, '\0');
  writeIdentityValue(dir, type, bytes);
}

// One case of each outcome through the real executable, its manifest file
// and its exit; the whole table of authorization cases is run's unit test.
TEST(HostProcess, AuthorizationOutcomes) {
  const std::string caller = kCaller;
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nullopt: no manifest file
    std::vector<std::string> args;
    std::string stderrLine;  // empty: authorized, status answered
  };
  const std::string unauthorized = "Tarvix: native messaging caller is unauthorized\n";
  const std::string listed = R"({"allowed_origins":[")" + caller + R"("]})";
  // The caller is listed in both large manifests, so size alone decides their outcome. The padding
  // leaves room for the two closing characters, a quote and a brace, and the total comes to 65536
  // bytes.
  std::string exactly64k = R"({"allowed_origins":[")" + caller + R"("],"pad":")";
  exactly64k += std::string(65536 - exactly64k.size() - 2, 'p') + "\"}";
  std::string over64k = exactly64k;
  // Inserting before the closing quote and brace keeps the JSON well formed, so the 65537-byte
  // manifest can be refused only for its length.
  over64k.insert(over64k.size() - 2, "p");
  // The first argument is the one checked as the caller: what follows a listed caller changes
  // nothing, while the installer switch followed by anything is itself taken for a caller and
  // refused.
  const Case kCases[] = {
      {"no argument", listed, {}, "Tarvix: native messaging caller is missing\n"},
      {"listed", listed, {caller}, ""},
      {"further arguments ignored", listed, {caller, "--parent-window=0", "x"}, ""},
      {"not listed",
       R"({"allowed_origins":["chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/"]})",
       {caller},
       unauthorized},
      {"manifest missing", std::nullopt, {caller}, unauthorized},
      {"manifest of 65536 bytes", exactly64k, {caller}, ""},
      {"manifest of 65537 bytes", over64k, {caller}, unauthorized},
      {"switch with a further argument", listed, {"--initialize-device-id", caller}, unauthorized},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps an earlier manifest from being found by the case that
    // has none.
    HostDir dir;
    if (c.manifest) dir.writeManifest(*c.manifest);
    // The request is sent in the refused cases too, so their empty reply list shows that the host
    // answered nothing before it exited.
    RunResult r = runHost(dir.executable(), c.args, dir.baseEnv(), framed(statusRequest()));
    EXPECT_EQ(r.stderrText, c.stderrLine);
    if (c.stderrLine.empty()) {
      EXPECT_EQ(r.status, 0);
      // No identity was stored in this directory, so the expected reply has no deviceId.
      EXPECT_EQ(r.replies, std::vector<std::string>{statusReply("")});
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.replies.empty());
    }
  }
}

// Complements the 65537-byte case: here the end of the file cannot be reached, so the host has to
// stop reading by itself. The outcome is the same refusal as for a manifest that is too large.
TEST(HostProcess, ManifestThatNeverEndsIsReadOnlyToItsLimit) {
  HostDir dir;
  std::string reason;
  if (!makeEndlessManifest(dir, &reason)) GTEST_SKIP() << reason;
  RunResult r = runHost(dir.executable(), {kCaller}, dir.baseEnv(), framed(statusRequest()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stderrText, "Tarvix: native messaging caller is unauthorized\n");
}

TEST(HostProcess, InstallerModeCreatesVersion4IdentityOnce) {
  HostDir dir;  // No manifest: installer mode reads none.
  RunResult first = runHost(dir.executable(), {"--initialize-device-id"}, dir.baseEnv(), "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.stderrText, "");
  const std::string stored = readIdentityValue(dir);
  // The value read back is a 4-byte type followed by the data: 4 + 36 * 2 + 2 = 78. This must be
  // an ASSERT, because substr(76) below throws on a string shorter than that.
  ASSERT_EQ(stored.size(), 78u);
  // The type is 1 in little-endian order. The explicit length 4 is needed because the literal
  // contains zero bytes and would otherwise end after the first byte.
  EXPECT_EQ(stored.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  std::string id;
  // Takes the low byte of each UTF-16 unit, starting after the type, and stops at the terminator,
  // which for a full id is at offset 76.
  for (size_t i = 4; i + 1 < stored.size(); i += 2) {
    if (stored[i] == '\0') break;
    id.push_back(stored[i]);
  }
  // regex_match has to cover the whole id. The fixed 4 is the UUID version, and the 8, 9, a or b
  // that opens the fourth group is the variant.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(stored.substr(76), std::string(2, '\0'));
  // The permission check applies only where the harness can report a mode for the stored value.
  if (const std::optional<unsigned> mode = identityValueMode(dir)) {
    EXPECT_EQ(*mode, 0644u);
  }

  // A second run succeeds but must leave the bytes identical: a new id here would change the
  // identity of an existing installation.
  RunResult second = runHost(dir.executable(), {"--initialize-device-id"}, dir.baseEnv(), "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(readIdentityValue(dir), stored);

  // The caller is allowed only now, after both installer runs have worked without a manifest. The
  // status reply must then carry the very id that the installer stored.
  dir.allowCaller();
  RunResult status = runHost(dir.executable(), {kCaller}, dir.baseEnv(), framed(statusRequest()));
  EXPECT_EQ(status.replies, std::vector<std::string>{statusReply(id)});
}

// The stored value as the real store reads it, one case of each outcome;
// every identity state is in the device identity's unit table.
TEST(HostProcess, IdentityStatesForStatusAndInstaller) {
  const std::string valid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    uint32_t type;
    std::string text;
    bool nul;
    std::string deviceId;     // in the status reply
    std::string installLine;  // installer's failure line; empty: success
  };
  // A bad identity does not fail a status request, which still exits with 0 and merely omits
  // deviceId; only the installer reports it. The oversized case has 37 characters, so 37 * 2 + 2 =
  // 76 bytes, two over the limit.
  const Case kCases[] = {
      {"valid", 1, valid, true, valid, ""},
      {"wrong type", 2, valid, true, "", "Tarvix: invalid Tarvix installation identity\n"},
      {"more than 74 bytes", 1, valid + "0", true, "", "Tarvix: " + registryMessage(234) + "\n"},
  };
  const std::string sizeDiffers = storedStringSizeDiffers();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.type == 1 && !c.nul && !sizeDiffers.empty()) {
      std::cout << "[ SKIPPED  ] case \"" << c.name << "\": " << sizeDiffers << "\n";
      continue;
    }
    HostDir dir;
    dir.allowCaller();
    writeIdentity(dir, c.type, c.text, c.nul);
    // Taken before either mode runs, so the final comparison covers both. The installer must not
    // repair or replace a bad value.
    const std::string before = readIdentityValue(dir);
    RunResult status = runHost(dir.executable(), {kCaller}, dir.baseEnv(), framed(statusRequest()));
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.replies, std::vector<std::string>{statusReply(c.deviceId)});
    RunResult install = runHost(dir.executable(), {"--initialize-device-id"}, dir.baseEnv(), "");
    EXPECT_EQ(install.stderrText, c.installLine);
    EXPECT_EQ(install.status, c.installLine.empty() ? 0 : 1);
    EXPECT_EQ(readIdentityValue(dir), before);  // never touched
  }
}

TEST(HostProcess, InstallerFailsWhenTheRegistryCannotBeWritten) {
  HostDir dir;
  std::string reason;
  // The helper returns the exact stderr line to expect, or nothing when the registry cannot be
  // made unwritable here, in which case the test is skipped with the reason.
  const std::optional<std::string> line = makeRegistryUnwritable(dir, &reason);
  if (!line) GTEST_SKIP() << reason;
  RunResult r = runHost(dir.executable(), {"--initialize-device-id"}, dir.baseEnv(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stderrText, *line);
}

// One case of each way the input ends, as the process reports it; the
// serving loop's and the frame reader's unit tables hold the others.
TEST(HostProcess, FramingAndDecodingFailures) {
  const std::string good = framed(statusRequest());
  struct Case {
    const char* name;
    std::string input;
    size_t replies;
    std::string stderrLine;
    int status;
  };
  // Good frames ahead of a bad one are still answered. "end inside body" announces 10 bytes and
  // supplies 2. The 819201 case sends no body at all, so its size error shows that the length is
  // refused before any body is read; otherwise it would report an unexpected EOF.
  const Case kCases[] = {
      {"empty input", "", 0, "", 0},
      {"end at a frame boundary", good + good, 2, "", 0},
      {"end inside body", good + frameLength(10) + "{}", 1, "Tarvix: unexpected EOF\n", 1},
      {"length 819201", frameLength(819201), 0, "Tarvix: invalid native message size\n", 1},
      {"body not JSON", framed("hello"), 0, "Tarvix: invalid native request\n", 1},
      {"bad frame after good ones", good + good + framed("{"), 2,
       "Tarvix: invalid native request\n", 1},
  };
  HostDir dir;
  dir.allowCaller();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult r = runHost(dir.executable(), {kCaller}, dir.baseEnv(), c.input);
    EXPECT_EQ(r.replies.size(), c.replies);
    for (const std::string& reply : r.replies) EXPECT_EQ(reply, statusReply(""));
    EXPECT_EQ(r.trailing, "");
    EXPECT_EQ(r.stderrText, c.stderrLine);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(HostProcess, StatusIgnoresOtherMembersAndOpIsCaseSensitive) {
  HostDir dir;
  dir.allowCaller();
  const std::string id2 = "0f8fad5b-d9cb-469f-a165-70867728950f";
  // The extra members must not alter the answer: this request expects the same plain status reply
  // as one without them.
  const std::string withExtras = R"({"version":2,"id":")" + std::string(kId) +
                                 R"(","op":"status","origin":"https://x","batch":{"a":1}})";
  // The message does not name the operation, so the four refused requests, which share id2,
  // produce identical replies and can be counted together. An unsupported operation is answered
  // and does not end the loop, hence exit status 0.
  const std::string unsupported =
      R"({"version":2,"id":")" + id2 + R"(","ok":false,"message":"Unsupported native operation"})";
  RunResult r =
      runHost(dir.executable(), {kCaller}, dir.baseEnv(),
              framed(withExtras) + framed(R"({"version":2,"id":")" + id2 + R"(","op":"Status"})") +
                  framed(R"({"version":2,"id":")" + id2 + R"("})") +
                  framed(R"({"version":2,"id":")" + id2 + R"(","op":"Probe"})") +
                  framed(R"({"version":2,"id":")" + id2 + R"(","OP":"STATUS"})"));
  ASSERT_EQ(r.status, 0) << r.stderrText;
  ASSERT_EQ(r.replies.size(), 5u);
  // Replies of concurrent requests may come in any order.
  std::multiset<std::string> got(r.replies.begin(), r.replies.end());
  EXPECT_EQ(got.count(statusReply("")), 1u);
  EXPECT_EQ(got.count(unsupported), 4u);
}

TEST(HostProcess, FailedReplyWriteEndsTheLoopAtTheNextFrame) {
  HostDir dir;
  dir.allowCaller();
  // The failed write alone is not an error of the process. It surfaces when another frame is read;
  // if the input ends first, the host exits normally with nothing on stderr.
  for (bool anotherFrame : {true, false}) {
    SCOPED_TRACE(anotherFrame ? "another frame follows" : "input ends");
    HostProcess host(dir.executable(), {kCaller}, dir.baseEnv());
    host.closeOutput();  // every reply write now fails
    ASSERT_TRUE(host.sendFrame(statusRequest()));
    if (anotherFrame) {
      // Frames keep arriving; the first one read after the failed write ends
      // the loop (later sends may find the host gone).
      for (int i = 0; i < 20; ++i) {
        // The pause gives the reply to the previous request time to fail before the next frame
        // arrives. Up to 20 frames over about two seconds keep the test from depending on one
        // exact delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!host.sendFrame(statusRequest())) break;
      }
    } else {
      // Leaves time for the reply to be attempted while the input is still open, so that the end
      // of input comes after the failed write.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Has to come before wait(): in the case without another frame, the end of input is what lets
    // the host finish.
    host.closeInput();
    if (anotherFrame) {
      EXPECT_EQ(host.wait(), 1);
      EXPECT_EQ(host.stderrText(), "Tarvix: context canceled\n");
    } else {
      EXPECT_EQ(host.wait(), 0);
      EXPECT_EQ(host.stderrText(), "");
    }
  }
}

TEST(HostProcess, EndOfInputWithRequestsInFlightAnswersEveryOne) {
  HostDir dir;
  dir.allowCaller();
  std::string input;
  // All eight requests share one id, so the replies cannot be matched to requests; only their
  // number and content are checked.
  for (int i = 0; i < 8; ++i) input += framed(statusRequest());
  RunResult r = runHost(dir.executable(), {kCaller}, dir.baseEnv(), input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stderrText, "");
  // Every accepted request is answered: a status reply or a busy one.
  ASSERT_EQ(r.replies.size(), 8u);
  for (const std::string& reply : r.replies) {
    // How many requests overlap depends on timing, so each reply may be either kind, but none may
    // be missing.
    EXPECT_TRUE(reply == statusReply("") ||
                reply ==
                    R"({"version":2,"id":")" + std::string(kId) +
                        R"(","ok":false,"gap":"native_capacity","message":"Native host is busy"})")
        << reply;
  }
}

// A FIFO manifest and the registry emulation's own temporary files exist
// only on POSIX.
#ifndef _WIN32

TEST(HostProcess, ManifestThatIsAFifoWithASilentWriterDoesNotHang) {
  HostDir dir;
  const std::string manifest = dir.binDir() + "/native-host.json";
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  // Held open for writing and never written: a read would wait forever.
  const int writer = ::open(manifest.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  HostProcess host(dir.executable(), {kCaller}, dir.baseEnv());
  host.sendFrame(statusRequest());
  // The status is collected while the writer is still open. Closing it first would give the reader
  // an end of file and hide a hang.
  const int status = host.wait(std::chrono::seconds(5));
  ::close(writer);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(host.stderrText(), "Tarvix: native messaging caller is unauthorized\n");
}

TEST(HostProcess, InstallerRemovesTemporaryFilesLeftByKilledInstallers) {
  HostDir dir;
  const fs::path key = fs::path(dir.registryRoot()) / "SOFTWARE/Tarvix";
  fs::create_directories(key);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // A file is removed only if it is old and its name is the temporary prefix alone or followed by
  // 16 lowercase hex digits. Each kept file breaks one of these conditions.
  const struct {
    const char* name;
    bool old;
    bool kept;
  } kFiles[] = {
      {".InstallationId.tmp.0123456789abcdef", true, false},
      {".InstallationId.tmp", true, false},
      {".InstallationId.tmp.fedcba9876543210", false, true},  // a writer may be at work
      {".InstallationId.tmp.0123456789ABCDEF", true, true},   // not a name the writer makes
      {"notes.tmp.0123456789abcdef", true, true},
  };
  // Every file starts with a current time; the old ones are then set back five minutes.
  for (const auto& f : kFiles) {
    std::ofstream(key / f.name) << "partial";
    if (f.old) fs::last_write_time(key / f.name, old);
  }
  RunResult r = runHost(dir.executable(), {"--initialize-device-id"}, dir.baseEnv(), "");
  EXPECT_EQ(r.status, 0);
  // The leftovers must not stop the installer from storing a complete identity of its own.
  EXPECT_EQ(readIdentityValue(dir).size(), 78u);
  for (const auto& f : kFiles) EXPECT_EQ(fs::exists(key / f.name), f.kept) << f.name;
}

#endif  // _WIN32

}  // namespace
}  // namespace tarvix::e2e
