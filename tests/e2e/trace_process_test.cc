// The host's opt-in trace (TARVIX_TRACE) through the built host over real
// pipes, against real servers, proxies and PAC scripts on loopback: each
// line read back with the client's own reader of trace lines, each reply
// compared whole with the reply of an untraced host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "client/trace_explain.h"
#include "e2e/harness/host_harness.h"
#include "e2e/harness/pac_server.h"
#include "e2e/harness/probe_messages.h"
#include "peers/loopback.h"
#include "peers/pki.h"
#include "peers/servers.h"
#include "platform/trace_file.h"

namespace tarvix::e2e {
namespace {

namespace fs = std::filesystem;
using client::TracePhaseLine;
using client::TraceRecord;
using peers::CertFiles;
using peers::Peer;
using peers::TestPki;

// The trace lines of a file by request id, each with its text.
std::map<std::string, std::pair<TraceRecord, std::string>> traceLines(const std::string& path) {
  // Keyed by request id, so a second line with the same id replaces the first and size() counts
  // distinct ids. A file that does not exist gives an empty map, which the callers' size and count
  // checks catch.
  std::map<std::string, std::pair<TraceRecord, std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    TraceRecord record;
    // A line that does not parse fails the test, but reading goes on so that the remaining lines
    // are still reported.
    EXPECT_TRUE(client::parseTraceLine(line, record)) << line;
    out[record.id] = {record, line};
  }
  return out;
}

// Joins the names in the order traced, e.g. "route,lookup,connect", so one comparison covers which
// phases ran, their order, and that no other phase followed.
std::string phaseNames(const TraceRecord& r) {
  std::string names;
  for (const TracePhaseLine& p : r.phases) names += (names.empty() ? "" : ",") + p.name;
  return names;
}

// Returns the first phase of that name, or null if it never ran. The pointer leads into r.phases,
// so it is good only as long as the record is.
const TracePhaseLine* phase(const TraceRecord& r, const std::string& name) {
  for (const TracePhaseLine& p : r.phases) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Each test gets a fixture of its own, and with it a new host folder and trace path, while the PKI
// is shared by the suite. Request ids can therefore start from 1 in every test. Within a test,
// successive runs share the folder, so what one host stored or traced is there for the next.
class TraceProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestPki::shared(); }

  TraceProcess() : pki_(TestPki::shared()) {
    dir_.allowCaller();
    tracePath_ = dir_.path() + "/trace.jsonl";
  }

  std::map<std::string, std::string> env(const std::string& trace) const {
    std::map<std::string, std::string> e = dir_.baseEnv();
    // Trust settings go in after the base ones and win where both set a variable.
    for (const auto& [k, v] : pki_.trustEnv()) e[k] = v;
    // For an untraced run the variable stays unset instead of being set to an empty value.
    if (!trace.empty()) e["TARVIX_TRACE"] = trace;
    return e;
  }

  // Sends each request to a host traced into `trace` ("" for none) and
  // returns the replies, then the host's standard error and exit status.
  std::vector<std::string> run(const std::vector<std::string>& requests, const std::string& trace,
                               std::string* stderrText = nullptr, int* status = nullptr) {
    HostProcess host(dir_.executable(), {kCaller}, env(trace));
    std::vector<std::string> replies;
    // Each request waits for its reply before the next is sent, so replies[i] answers requests[i].
    for (const std::string& r : requests) replies.push_back(ask(host, r));
    // The input has to be closed before the wait: its end is what tells the host that no more
    // requests follow. Standard error is collected after the exit, when nothing more can be added
    // to it.
    host.closeInput();
    const int exit = host.wait();
    if (status != nullptr) *status = exit;
    if (stderrText != nullptr) *stderrText = host.stderrText();
    return replies;
  }

  // The caller's options choose the server's behaviour; certificate and key are overwritten from
  // the leaf, so setting them in the options has no effect.
  Peer tlsServer(const CertFiles& leaf, peers::TlsServerOptions options = {}) {
    options.cert = leaf.cert;
    options.key = leaf.key;
    return peers::startTlsServer(pki_.dir(), options);
  }

  TestPki& pki_;
  HostDir dir_;
  std::string tracePath_;
};

// Several failures share one reply, and the trace has to tell them apart. Cases 2, 3, 4 and 8 all
// answer native_tls_error, yet their failed phases are verify, tls, connect and deadline.
TEST_F(TraceProcess, ProbesTraceTheFailedPhaseAndTheErrorTheReplyLeavesOut) {
  const CertFiles& leaf = pki_.issue("trusted");
  // Issued like the other leaf but for other.example only, without addresses, so that the name is
  // what fails when the probe asks for localhost.
  const CertFiles& wrongName = pki_.issue(
      "wrong-name", {.commonName = "other", .dnsNames = {"other.example"}, .ipAddresses = {}});
  Peer trusted = tlsServer(leaf);
  Peer misnamed = tlsServer(wrongName);
  Peer old = tlsServer(leaf, {.tls11Only = true});
  Peer denying = peers::startTinyproxy(pki_.dir(), {.denyConnect = true});
  Peer authenticating = peers::startTinyproxy(pki_.dir(), {.user = "u", .password = "p"});
  const CertFiles& selfSigned = pki_.issue("self-signed", {.selfSigned = true});
  Peer open = peers::startTinyproxy(pki_.dir());
  // stunnel ends the TLS to the proxy with the self-signed certificate and stands in front of a
  // proxy that would accept. The probe stops at the certificate, so no CONNECT is sent.
  Peer untrustedProxy =
      peers::startStunnel(pki_.dir(), selfSigned.cert, selfSigned.key, open.address());
  // Takes the TCP connection but never speaks, so connect succeeds and the TLS handshake is left
  // waiting until the deadline.
  peers::LoopbackServer silent;
  const uint16_t closed = peers::freePort();
  const auto origin = [](const Peer& p) { return "https://" + p.address(); };
  const std::vector<std::string> chain = {leaf.der, pki_.ca().der};

  // The id in each row must be its position plus one, since the loop below looks up requestId(i +
  // 1). A row put in the middle means renumbering those after it.
  const struct {
    const char* label;
    std::string request;
    std::string reply;
    std::string phases;       // the phases, in order
    std::string failedPhase;  // "" for success
    // Matched as a substring. For the success row "" is found in any text, so a separate check on
    // error.empty() is what proves that no error was traced.
    std::string error;        // found in the error
    std::string chosen;       // the route chosen
    std::string status;       // the proxy's status line, starting so
    std::string alert;        // the TLS alert of the failed handshake
  } kCases[] = {
      {"success", probeRequest(1, origin(trusted)),
       probeReply(1, "", {leaf.der}, {chain}, "TLS 1.3"), "route,lookup,connect,tls", "", "",
       "DIRECT", "", ""},
      {"wrong name", probeRequest(2, "https://localhost:" + std::to_string(misnamed.port)),
       probeReply(2, "native_tls_error", {wrongName.der}), "route,lookup,connect,tls,verify",
       "verify", "hostname mismatch", "DIRECT", "", "sent: "},
      {"TLS 1.1 only", probeRequest(3, origin(old)), probeReply(3, "native_tls_error"),
       "route,lookup,connect,tls", "tls", "protocol version", "DIRECT", "",
       "received: protocol version"},
      {"refused", probeRequest(4, "https://127.0.0.1:" + std::to_string(closed)),
       probeReply(4, "native_tls_error"), "route,lookup,connect", "connect", "Connection refused",
       "DIRECT", "", ""},
      {"proxy 403",
       probeRequest(5, origin(trusted), 5000, {"fixed", "http://" + denying.address()}),
       probeReply(5, "native_route_unavailable"), "route,lookup,connect,proxy_connect",
       "proxy_connect", "proxy refused CONNECT", "PROXY " + denying.address(), "403", ""},
      {"proxy 407",
       probeRequest(6, origin(trusted), 5000, {"fixed", "http://" + authenticating.address()}),
       probeReply(6, "native_proxy_auth"), "route,lookup,connect,proxy_connect", "proxy_connect",
       "proxy authentication required", "PROXY " + authenticating.address(), "407", ""},
      {"HTTPS proxy whose certificate does not verify",
       probeRequest(7, origin(trusted), 5000, {"fixed", "https://" + untrustedProxy.address()}),
       probeReply(7, "native_route_unavailable"), "route,lookup,connect,proxy_tls,proxy_verify",
       "proxy_verify", "self-signed certificate", "HTTPS " + untrustedProxy.address(), "", ""},
      {"silent server at its deadline", probeRequest(8, "https://" + silent.address(), 500),
       probeReply(8, "native_tls_error"), "route,lookup,connect,tls", "deadline", "", "DIRECT", "",
       ""},
  };
  std::vector<std::string> requests;
  for (const auto& c : kCases) requests.push_back(c.request);
  std::string stderrText;
  int status = -1;
  // One host serves all eight probes. A failed probe is an ordinary answer, so the host still
  // exits with 0 and writes nothing to standard error.
  const std::vector<std::string> replies = run(requests, tracePath_, &stderrText, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stderrText, "");

  const auto lines = traceLines(tracePath_);
  // Together with the lookup of each id below, this shows one id per request and no stray ones.
  EXPECT_EQ(lines.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    EXPECT_EQ(replies[i], c.reply) << c.label;
    const auto found = lines.find(requestId(static_cast<int>(i) + 1));
    ASSERT_NE(found, lines.end()) << c.label;
    const TraceRecord& r = found->second.first;
    const std::string& text = found->second.second;
    EXPECT_EQ(r.op, "probe") << c.label;
    EXPECT_EQ(r.ok, c.failedPhase.empty()) << c.label << ": " << text;
    EXPECT_EQ(phaseNames(r), c.phases) << c.label << ": " << text;
    EXPECT_EQ(r.failedPhase, c.failedPhase) << c.label << ": " << text;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.label << ": " << text;
    EXPECT_EQ(r.error.empty(), c.failedPhase.empty()) << c.label << ": " << text;
    EXPECT_TRUE(r.hasRoute) << c.label;
    // The table holds only direct and fixed routes, so the mode follows from the chosen route.
    EXPECT_EQ(r.routeMode, c.chosen == "DIRECT" ? "direct" : "fixed") << c.label;
    EXPECT_EQ(r.routeChosen, c.chosen) << c.label;
    EXPECT_FALSE(r.hasHelper) << c.label;
    EXPECT_NE(text.find(R"("caller":")" + std::string(kCaller) + "\""), std::string::npos) << text;
    if (!c.status.empty()) {
      const TracePhaseLine* p = phase(r, "proxy_connect");
      ASSERT_NE(p, nullptr) << c.label;
      // rfind with position 0 can match only at the start, which makes this a prefix test: the
      // code is fixed, while the text after it is left to the proxy.
      EXPECT_EQ(p->status.rfind(c.status, 0), 0u) << c.label << ": " << text;
    }
    // The alert is kept with the "tls" phase even when a later phase fails: the wrong-name case
    // fails in verify, but its "sent: " alert is looked up here.
    if (!c.alert.empty()) {
      const TracePhaseLine* p = phase(r, "tls");
      ASSERT_NE(p, nullptr) << c.label;
      EXPECT_EQ(p->alert.rfind(c.alert, 0), 0u) << c.label << ": " << text;
    }
  }
  // The deadline: the handshake was what ran out, at 500 ms or later.
  const TraceRecord& deadline = lines.at(requestId(8)).first;
  EXPECT_GE(deadline.elapsedMs, 500) << lines.at(requestId(8)).second;
  // "deadline" is a failed phase without an entry of its own in the list. The last phase, here the
  // fourth (index 3, tls), shows what was running when time ran out, and its error must be set.
  ASSERT_EQ(deadline.phases.size(), 4u);
  EXPECT_NE(deadline.phases[3].error, "");
  const std::vector<std::string> said = client::explainProbeFailure(deadline);
  ASSERT_FALSE(said.empty());
  // Only the start is compared, as the time reached varies from run to run.
  EXPECT_EQ(said[0].rfind("failed:    deadline reached after ", 0), 0u) << said[0];
  EXPECT_NE(said[0].find("during the TLS handshake with the origin"), std::string::npos) << said[0];

  // The same requests untraced get the same replies.
  EXPECT_EQ(run(requests, ""), replies);
}

// The top-level domain .invalid is reserved and never resolves, so the test does not depend on
// what any DNS server holds.
TEST_F(TraceProcess, ANameThatDoesNotResolveFailsInTheLookup) {
  // Whether the resolver answers "not found" at once or not at all, the
  // lookup is the phase that failed or that the deadline ended.
  const std::string request =
      R"({"version":2,"id":")" + requestId(1) +
      R"(","op":"probe","origin":"https://nothing.invalid","allowOrigins":["https://nothing.invalid"],"timeoutMs":2000,"route":{"mode":"direct","allowDirect":true}})";
  EXPECT_EQ(run({request}, tracePath_),
            std::vector<std::string>{probeReply(1, "native_tls_error")});
  const auto lines = traceLines(tracePath_);
  ASSERT_EQ(lines.count(requestId(1)), 1u);
  const TraceRecord& r = lines.at(requestId(1)).first;
  const std::string& text = lines.at(requestId(1)).second;
  // No connect phase may follow, since there is no address to dial.
  EXPECT_EQ(phaseNames(r), "route,lookup") << text;
  EXPECT_TRUE(r.failedPhase == "lookup" || r.failedPhase == "deadline") << text;
  ASSERT_EQ(r.phases.size(), 2u);
  EXPECT_NE(r.phases[1].error, "") << text;
  // Holds for both outcomes: the error of the whole probe is the one recorded for the lookup.
  EXPECT_EQ(r.error, r.phases[1].error) << text;
}

// The reply is the same for each PAC failure; the helper's code, message and exit in the trace are
// what set the causes apart.
TEST_F(TraceProcess, PacFailuresTraceTheHelpersCodeAndMessage) {
  PacServer pac;
  ASSERT_TRUE(pac.started());
  pac.put("syntax.pac", "function FindProxyForURL(url, host) { return ");
  pac.put("direct.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  // Never dialled: each of these probes ends while its route is being resolved.
  const std::string target = "https://127.0.0.1:1";
  const struct {
    const char* label;
    std::string pacUrl;
    int code;
  } kCases[] = {
      {"script not found (404)", pac.url("missing.pac"), 12167},
      {"script server unreachable", "http://127.0.0.1:" + std::to_string(peers::freePort()) + "/p",
       12167},
      {"syntax error", pac.url("syntax.pac"), 12166},
  };
  std::vector<std::string> requests;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    // Here the id comes from the index, so rows can be added or moved freely.
    requests.push_back(
        probeRequest(static_cast<int>(i) + 1, target, 5000, {"pac", "", true, kCases[i].pacUrl}));
  }
  const std::vector<std::string> replies = run(requests, tracePath_);
  const auto lines = traceLines(tracePath_);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    EXPECT_EQ(replies[i], probeReply(static_cast<int>(i) + 1, "native_route_unavailable"))
        << c.label;
    const auto found = lines.find(requestId(static_cast<int>(i) + 1));
    ASSERT_NE(found, lines.end()) << c.label;
    const TraceRecord& r = found->second.first;
    EXPECT_EQ(r.failedPhase, "route") << c.label << ": " << found->second.second;
    ASSERT_TRUE(r.hasHelper) << c.label << ": " << found->second.second;
    EXPECT_EQ(r.helperCode, c.code) << c.label << ": " << found->second.second;
    EXPECT_NE(r.helperMessage, "") << c.label;
    // An empty exit means that the helper ran and reported the failure itself; compare "did not
    // run" below, where it could not be started.
    EXPECT_EQ(r.helperExit, "") << c.label << ": the helper answered";
    EXPECT_NE(r.error.find(std::to_string(c.code)), std::string::npos) << found->second.second;
    EXPECT_EQ(r.routeMode, "pac") << c.label;
    // The mode is known from the request, but no route was chosen, so this field stays empty.
    EXPECT_EQ(r.routeChosen, "") << c.label;
  }

  // Without the helper beside the host, the PAC route fails and says why.
  fs::remove(dir_.binDir() + "/tarvix-pac");
  // The trace is appended to, so the old file goes first and the next run's line stands alone.
  fs::remove(tracePath_);
  // This script would answer DIRECT, which the request allows, so only the missing helper can make
  // the route fail.
  const std::string request =
      probeRequest(9, target, 5000, {"pac", "", true, pac.url("direct.pac")});
  EXPECT_EQ(run({request}, tracePath_),
            std::vector<std::string>{probeReply(9, "native_route_unavailable")});
  const auto missing = traceLines(tracePath_);
  ASSERT_EQ(missing.count(requestId(9)), 1u);
  const TraceRecord& r = missing.at(requestId(9)).first;
  ASSERT_TRUE(r.hasHelper) << missing.at(requestId(9)).second;
  // The same code as for a script with a syntax error, so a reader of the trace needs the message
  // and the exit to tell the two apart.
  EXPECT_EQ(r.helperCode, 12166);
  EXPECT_NE(r.helperMessage.find("tarvix-pac"), std::string::npos) << r.helperMessage;
  EXPECT_NE(r.helperMessage.find("No such file or directory"), std::string::npos)
      << r.helperMessage;
  EXPECT_EQ(r.helperExit, "did not run");
}

std::string statusRequest(int id) {
  return R"({"version":2,"id":")" + requestId(id) + R"(","op":"status"})";
}

// The untraced run comes first and sets the reference for replies, standard error and exit status.
// It also stores the batch, so later runs in the same folder find it there.
TEST_F(TraceProcess, AnUnwritableTraceChangesNoReplyAndNoExitStatus) {
  // Placed inside the event's data, so a search for it in the trace line shows whether any batch
  // content got out.
  const std::string batchMarker = "batch-content-never-traced";
  const std::string append =
      R"({"version":2,"id":")" + requestId(2) +
      R"(","op":"append","filename":"r.jsonl","retentionDays":7,"batch":{"schemaVersion":1,"batchId":"00000000-0000-4000-8000-000000000001","reporterId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","events":[{"eventId":"00000000-0000-4000-8000-000000000002","type":"observation","data":{"note":")" +
      batchMarker + R"("}}]}})";
  const uint16_t closed = peers::freePort();
  const std::vector<std::string> requests = {
      statusRequest(1), append, probeRequest(3, "https://127.0.0.1:" + std::to_string(closed))};

  std::string quietErr;
  int quietStatus = -1;
  const std::vector<std::string> quiet = run(requests, "", &quietErr, &quietStatus);
  EXPECT_EQ(quietStatus, 0);

  fs::create_directories(dir_.path() + "/a-directory");
  fs::create_directories(dir_.path() + "/read-only");
  // Without the owner's write permission the folder can be entered and listed, but no file can be
  // created in it.
  fs::permissions(dir_.path() + "/read-only", fs::perms::owner_read | fs::perms::owner_exec);
  // The paths fail at different points: the first is a folder, the second has no parent folder,
  // the third may not be created, and /dev/full opens normally but refuses each write as if the
  // disk were full.
  const std::string kUnwritable[] = {
      dir_.path() + "/a-directory",
      dir_.path() + "/missing/trace.jsonl",
      dir_.path() + "/read-only/trace.jsonl",
      "/dev/full",
  };
  for (const std::string& path : kUnwritable) {
    // The second append finds its batch stored: the same reply.
    std::string err;
    int status = -1;
    EXPECT_EQ(run(requests, path, &err, &status), quiet) << path;
    EXPECT_EQ(err, quietErr) << path;
    EXPECT_EQ(status, quietStatus) << path;
  }
  // Gives the write permission back, so that the folder can be changed and cleaned up as usual.
  fs::permissions(dir_.path() + "/read-only", fs::perms::owner_all);

  // Written, an append's line names its file and size, never the batch.
  EXPECT_EQ(run(requests, tracePath_), quiet);
  const auto lines = traceLines(tracePath_);
  // One line for each of the three requests; the failed attempts before left nothing in this file.
  ASSERT_EQ(lines.size(), 3u);
  const std::string& appendLine = lines.at(requestId(2)).second;
  EXPECT_EQ(lines.at(requestId(2)).first.op, "append");
  EXPECT_NE(appendLine.find(R"("file":"r.jsonl")"), std::string::npos) << appendLine;
  EXPECT_EQ(appendLine.find(batchMarker), std::string::npos) << appendLine;
  // Stored by the first run already: locked, found, nothing written.
  EXPECT_EQ(phaseNames(lines.at(requestId(2)).first), "lock,append") << appendLine;
  EXPECT_EQ(lines.at(requestId(1)).first.op, "status");
  EXPECT_TRUE(lines.at(requestId(1)).first.ok);
}

// Runs the client as a user would: it starts the host, has it traced into a temporary file, prints
// what the trace says about the failure and removes the file.
TEST_F(TraceProcess, TheClientExplainsAFailedProbeFromItsHostsTrace) {
  const uint16_t closed = peers::freePort();
  const char* given = std::getenv("TARVIX_CLIENT_BINARY");
  // A variable set to an empty value counts as not set. The default is found from the host binary:
  // src/client/tarvix-client under the folder that holds it.
  const std::string client =
      given != nullptr && given[0] != '\0'
          ? std::string(given)
          : fs::path(hostBinary()).parent_path().string() + "/src/client/tarvix-client";
  const std::string out = dir_.path() + "/client.out";
  std::string command;
  // With "" no trace path is passed on, so the trace explained is one the client arranged itself.
  // The values go between single quotes and must not contain any.
  for (const auto& [k, v] : env("")) command += k + "='" + v + "' ";
  // TMPDIR points the client's temporary files into this test's folder, where the scan at the end
  // can find one left behind.
  command += "TMPDIR='" + dir_.path() + "' '" + client + "' --host '" + dir_.executable() +
             "' probe https://127.0.0.1:" + std::to_string(closed) + " --route direct >'" + out +
             "' 2>&1";
  // env -i empties the environment, so client and host see only the variables listed, and a
  // TARVIX_TRACE set for the test run cannot reach them.
  const int status = std::system(("env -i " + command).c_str());
  // std::system returns a wait status, so the exit code has to be taken out of it. Exactly 1 is
  // required: a client binary that is not found would end with 127.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string text = peers::readFile(out);
  // The newlines around a text tie it to a whole output line. The elapsed line is matched only up
  // to its value, which varies.
  for (const std::string& expected :
       {std::string("\nfailed:    connect\n"),
        "\nerror:     dial 127.0.0.1:" + std::to_string(closed) + ": Connection refused\n",
        std::string("\nchosen:    DIRECT (mode direct)\n"), std::string("\nelapsed:   ")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
  }
  // The private trace file is gone.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // npos means that the name does not start with the prefix; the same text further inside a name
    // would not count.
    EXPECT_EQ(entry.path().filename().string().rfind("tarvix-client-trace", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(TraceProcess, TheTraceIsRotatedOnceAtItsLimit) {
  // Nearly full: 100 bytes left, and the next line does not fit.
  {
    // The block ends the stream's life, so all bytes are in the file before its size is taken and
    // the host opens it.
    std::ofstream out(tracePath_, std::ios::binary);
    // kTraceFileLimit - 101 characters and one newline make kTraceFileLimit - 100 bytes.
    out << std::string(platform::kTraceFileLimit - 101, 'x') << "\n";
  }
  const uintmax_t before = fs::file_size(tracePath_);
  EXPECT_EQ(run({statusRequest(1)}, tracePath_).size(), 1u);
  const std::string older = tracePath_ + ".1";
  ASSERT_TRUE(fs::exists(older));
  // An unchanged size shows that the full file was moved aside whole, with nothing cut off and no
  // part of the new line added to it.
  EXPECT_EQ(fs::file_size(older), before);
  // The filler is not a valid trace line, so parsing would fail here if any of it had stayed in
  // the new file.
  auto lines = traceLines(tracePath_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.begin()->first, requestId(1));

  // Lines go on into the new file; the older one stays as it is.
  EXPECT_EQ(run({statusRequest(2), statusRequest(3)}, tracePath_).size(), 2u);
  // One line from the run that rotated plus two from this one: a new host appends to the file it
  // finds and does not start it over.
  EXPECT_EQ(traceLines(tracePath_).size(), 3u);
  EXPECT_EQ(fs::file_size(older), before);
  EXPECT_LE(fs::file_size(tracePath_), platform::kTraceFileLimit);
}

}  // namespace
}  // namespace tarvix::e2e
