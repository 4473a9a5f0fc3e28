// tarvix-client run as a process against the built host and real servers:
// what it prints for people, its --json output and its exit status. The
// certificate facts it prints are checked against the openssl command's view
// of the same certificate files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/tls_recheck.h"
#include "e2e/harness/host_harness.h"
#include "peers/loopback.h"
#include "peers/pki.h"
#include "peers/process.h"
#include "peers/servers.h"

namespace tarvix::e2e {
namespace {

namespace fs = std::filesystem;
using peers::CertFiles;
using peers::Peer;
using peers::TestPki;

// TARVIX_CLIENT_BINARY, else the client's place in the build tree beside the
// host's.
std::string clientBinary() {
  // A variable that is set but empty counts as unset, so an empty value falls through to the path
  // in the build tree and does not become an empty program name.
  const char* path = std::getenv("TARVIX_CLIENT_BINARY");
  if (path != nullptr && path[0] != '\0') return path;
  // parent_path() drops the host's file name: a host at /b/tarvix-host gives
  // /b/src/client/tarvix-client.
  return fs::path(hostBinary()).parent_path().string() + "/src/client/tarvix-client";
}

// The result of one run. The value of `status` tells how it ended: -1 when the process could not
// be started, -2 when it ran over its limit, 0 to 255 for its own exit status, and 128 plus the
// signal number when a signal ended it. With -1 both texts are empty.
struct ClientRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the client to its end; one that has not ended within `limit` is
// killed and reported with status -2.
ClientRun runClient(const std::string& executable, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& scratch,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
  // The output goes to files, not pipes, so the client cannot block on a full pipe while the loop
  // below merely waits for its end. The names are the same for every run in one scratch directory
  // and O_TRUNC empties them, so the texts have to be copied into ClientRun before the next run
  // starts.
  const std::string outPath = scratch + "/client.out";
  const std::string errPath = scratch + "/client.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // A named object, because argv() and envp() are read during posix_spawn: it has to live until
  // that call returns.
  ChildCommand command(executable, args, env);
  pid_t pid = -1;
  ClientRun run;
  // posix_spawn returns the error number itself and does not search PATH, so `executable` has to
  // be a path. On failure there is no child to wait for and the run goes back with its initial
  // status, -1.
  const int rc =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, command.argv(), command.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With WNOHANG, waitpid returns 0 as long as the child runs, so this looks about every 10 ms.
  // The deadline is compared only after the child was seen still running; a client that ended in
  // time is therefore not reported as late.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Set after the blocking waitpid has collected the killed child, so no zombie stays behind
      // and the client writes nothing more to the files read next. Whatever it printed up to then
      // is kept for the failure message.
      run.status = -2;
      run.out = peers::readFile(outPath);
      run.err = peers::readFile(errPath);
      return run;
    }
    ::usleep(10000);
  }
  // The shell's convention for a signal: a client ended by SIGSEGV, number 11, gives 128 + 11 =
  // 139. A crash thus differs from the exit statuses 0 to 3 that the tests expect.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = peers::readFile(outPath);
  run.err = peers::readFile(errPath);
  return run;
}

// What the openssl command prints for one field of a certificate file, after
// "field=" (e.g. "sha256 Fingerprint", "notAfter").
std::string opensslField(const std::string& cert, const std::vector<std::string>& options,
                         const std::string& field, const std::string& scratch) {
  // Several calls in one test share this file name. Removing the old file first means that the
  // text read below cannot be the answer to an earlier question.
  const std::string log = scratch + "/openssl-field.txt";
  fs::remove(log);
  std::vector<std::string> argv = {"openssl", "x509", "-in", cert, "-noout"};
  argv.insert(argv.end(), options.begin(), options.end());
  // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failed command
  // the function goes on and normally ends in the "missing" text below.
  EXPECT_EQ(peers::runCommand(argv, log), 0);
  std::string text = peers::readFile(log);
  const size_t at = text.find(field + "=");
  // The marker takes the place of the value, so the caller's comparison fails with a text that
  // names the field, where an empty string would say nothing.
  if (at == std::string::npos) return "<" + field + " missing>";
  // Skips the field name and its "=": "notAfter=Jan 16 23:38:21 2027 GMT" leaves "Jan 16 23:38:21
  // 2027 GMT". The next line cuts at the newline, or keeps the rest when there is none.
  text = text.substr(at + field.size() + 1);
  return text.substr(0, text.find('\n'));
}

class ClientProcess : public ::testing::Test {
 protected:
  // Asks for the shared certificates once before any fixture is constructed; the constructor then
  // binds pki_ to the same object.
  static void SetUpTestSuite() { TestPki::shared(); }
  ClientProcess() : pki_(TestPki::shared()) {
    dir_.allowCaller();
    // The client lies beside the host, as installed.
    fs::copy_file(clientBinary(), client());
  }

  // The copy in the test's own directory, not the binary from the build tree. The constructor uses
  // this as the target of the copy, so it relies on dir_ being ready, which holds because members
  // are initialized before the constructor's body runs.
  std::string client() const { return dir_.binDir() + "/tarvix-client"; }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = dir_.baseEnv();
    // Assignment, not insert: where both maps hold a name, the trust store's value replaces the
    // base one. The client and the host it starts thus look at the test CA.
    for (const auto& [k, v] : pki_.trustEnv()) e[k] = v;
    return e;
  }

  ClientRun run(const std::vector<std::string>& args) {
    return runClient(client(), args, env(), dir_.path());
  }

  Peer tlsServer(const CertFiles& leaf) {
    return peers::startTlsServer(pki_.dir(), {.cert = leaf.cert, .key = leaf.key});
  }

  // The lines the client prints for one certificate, from the openssl view.
  std::string certificateFacts(const CertFiles& cert, const std::string& subject,
                               const std::string& issuer) {
    // Only the fingerprint is asked of openssl; subject and issuer come from the caller, and the
    // key line is fixed, so this fits EC P-256 certificates and not the RSA one used further down.
    // The "valid:" line is left out because the output is compared after withoutValidity() has
    // removed it. The caller writes the "  [0] " in front.
    const std::string fp =
        opensslField(cert.cert, {"-fingerprint", "-sha256"}, "sha256 Fingerprint", dir_.path());
    return "subject: " + subject + "\n      issuer:  " + issuer + "\n" +
           "      key:     EC P-256, 256 bits\n" + "      sha256:  " + fp + "\n";
  }

  // Shared, so certificates are requested by name and a name has to stand for the same thing in
  // every test: "expired" and "self-signed" are asked for in more than one, with the same options.
  TestPki& pki_;
  HostDir dir_;
};

// Removes the "valid:" lines (dates depend on the day the certificates were
// made; checked on their own below) and the explanation of a failure from
// the host's trace, whose times vary (tests/e2e/trace_process_test.cc checks it).
std::string withoutValidity(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // `end` is moved past the newline, so a kept line keeps its terminator, and a last line
    // without one ends at the size of the text. For "a\nb" the pieces are "a\n" and "b".
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    // Prefixes with their exact column padding, compared at the start of a line. An "openssl:
    // error 18 ..." line is thus kept although it contains "error", and so are "reason:" and
    // "re-check:". A change in the client's padding has to be made here too, or the varying lines
    // reach the comparison.
    static const char* const kVarying[] = {"      valid:   ", "failed:    ", "error:     ",
                                           "pac:       ",     "chosen:    ", "elapsed:   "};
    bool varying = false;
    // rfind with position 0 can match at the start of the line and nowhere else, which makes it a
    // prefix test that does not search the whole line.
    for (const char* prefix : kVarying) varying = varying || line.rfind(prefix, 0) == 0;
    if (!varying) out += line;
    start = end;
  }
  return out;
}

// Compares the complete output, apart from the varying lines, so a changed word, a lost line or
// another order fails. Two probes succeed, directly and through a proxy; the other three fail for
// different reasons and with different amounts of explanation.
TEST_F(ClientProcess, ProbesPrintTheChainAsPeopleReadIt) {
  const CertFiles& leaf = pki_.issue("trusted");
  const CertFiles& selfSigned = pki_.issue("self-signed", {.selfSigned = true});
  Peer trusted = tlsServer(leaf);
  Peer unknown = tlsServer(selfSigned);
  Peer proxy = peers::startTinyproxy(pki_.dir());
  Peer deny = peers::startTinyproxy(pki_.dir(), {.denyConnect = true});
  const std::string origin = "https://" + trusted.address();
  // Used twice in each successful case, because the same leaf is listed among the presented
  // certificates and again at the start of the verified chain. The CA shows up in the chain alone,
  // as the server does not send it, and names itself as issuer because a root signs itself.
  const std::string leafFacts = certificateFacts(leaf, "CN=localhost", "CN=Tarvix Test CA");
  const std::string caFacts = certificateFacts(pki_.ca(), "CN=Tarvix Test CA", "CN=Tarvix Test CA");
  // canonical() resolves symbolic links, so the comparison also holds when the temporary directory
  // is reached through one.
  const std::string head =
      "host:      " + fs::canonical(dir_.executable()).string() + "\ncaller:    " + kCaller + "\n";

  // The sentence quotes the values of the two trust variables, so it has to agree with what
  // pki_.trustEnv() puts into the environment.
  const std::string rootLine =
      "root:      CN=Tarvix Test CA is a root added on this machine: in the trust store named by "
      "the environment (SSL_CERT_FILE=" +
      pki_.ca().cert + ", SSL_CERT_DIR=" + pki_.dir() +
      "/empty), not one the system ships; an added root is the usual mark of a TLS-inspecting "
      "proxy (or of an organisation's own authority)\n";
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    // The expected standard output as it is after withoutValidity(). The "valid:" lines and the
    // "failed:" line of a failed probe are therefore not written out here.
    std::string out;
  } kCases[] = {
      {"direct",
       {"probe", origin, "--route", "direct"},
       0,
       head + "probe of " + origin +
           "\nroute:     direct (connect to the origin without a proxy)\n"
           "result:    ok, TLS 1.3\n"
           "certificates presented by the server (peer, 1):\n  [0] " +
           leafFacts + "verified chain 1 of 1 (leaf first, trust anchor last):\n  [0] " +
           leafFacts + "  [1] " + caFacts + rootLine},
      {"fixed through tinyproxy",
       {"probe", origin, "--route", "fixed", "--proxy", "http://" + proxy.address()},
       0,
       head + "probe of " + origin + "\nroute:     fixed through proxy http://" + proxy.address() +
           "\nresult:    ok, TLS 1.3\n"
           "certificates presented by the server (peer, 1):\n  [0] " +
           leafFacts + "verified chain 1 of 1 (leaf first, trust anchor last):\n  [0] " +
           leafFacts + "  [1] " + caFacts + rootLine},
      {"untrusted",
       {"probe", "https://" + unknown.address(), "--route", "direct"},
       1,
       head + "probe of https://" + unknown.address() +
           "\nroute:     direct (connect to the origin without a proxy)\n"
           "result:    FAILED, native_tls_error\n"
           "           no TLS connection with the origin (the direct connection or the TLS "
           "handshake failed)\n"
           "The certificate chain did NOT verify: the server presented the certificates below, "
           "but they failed verification against this machine's trust store (untrusted issuer, "
           "expired or not yet valid, or a name that does not match the origin).\n"
           "certificates presented by the server (peer, 1):\n  [0] " +
           certificateFacts(selfSigned, "CN=localhost", "CN=localhost") +
           "re-check:  this client connected to https://" + unknown.address() +
           " directly\n           and verified the 1 certificate the server presented against "
           "this machine's trust store for the name 127.0.0.1\n"
           "reason:    self-signed: the server's certificate (CN=localhost) is signed by its own "
           "key, and this machine's trust store does not hold it\n"
           "openssl:   error 18 at depth 0: self-signed certificate\n"},
      {"denied by its scopes",
       {"probe", origin, "--route", "direct", "--allow", "https://other.example"},
       1,
       head + "probe of " + origin +
           "\nroute:     direct (connect to the origin without a proxy)\n"
           "result:    FAILED, native_target_denied\n"
           "           the request's own policy does not allow this probe (scopes, origin or time "
           "budget)\n"},
      {"proxy refuses the tunnel",
       {"probe", origin, "--route", "fixed", "--proxy", "http://" + deny.address()},
       1,
       head + "probe of " + origin + "\nroute:     fixed through proxy http://" + deny.address() +
           "\nresult:    FAILED, native_route_unavailable\n"
           "           no usable route to the origin (invalid route policy, route resolution "
           "failed, or the connection through the proxy failed)\n"},
  };
  // The cases show where the certificate part belongs: the untrusted server leads to the list of
  // certificates, the re-check and a reason, while a probe denied by its scopes or stopped at the
  // proxy ends after its one explanation.
  for (const auto& c : kCases) {
    const ClientRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
    EXPECT_EQ(withoutValidity(r.out), c.out) << c.label;
  }

  // The validity line: both dates as openssl reads them, and the days left.
  const ClientRun r = run({"probe", origin, "--route", "direct"});
  const std::string notAfter = opensslField(leaf.cert, {"-enddate"}, "notAfter", dir_.path());
  // openssl: "Jan 16 23:38:21 2027 GMT"; the client: "2027-01-16 23:38:21 UTC".
  const size_t at = r.out.find("      valid:   ");
  // ASSERT, because the substr below would throw on npos.
  ASSERT_NE(at, std::string::npos) << r.out;
  // The first such line belongs to the leaf, which is printed before the CA, so it can be compared
  // with the dates of leaf.cert.
  const std::string valid = r.out.substr(at, r.out.find('\n', at) - at);
  // The year starts eight characters before the end: "Jan 16 23:38:21 2027 GMT" has 24 characters,
  // and four from position 16 are "2027". The "-" ties it to the client's year-first form.
  EXPECT_NE(valid.find(notAfter.substr(notAfter.size() - 8, 4) + "-"), std::string::npos)
      << valid << " vs " << notAfter;
  // Made a moment ago for 30 days: 29 whole days and some hours left, or 30
  // when the seconds of both clocks round that way.
  const std::string time = notAfter.substr(7, 8);
  // openssl pads the day to two columns, so the time is at position 7 for any day, "23:38:21" in
  // the example. Joined with " UTC" and the days left it can only match the end date, not the
  // start date on the same line.
  EXPECT_TRUE(valid.find(time + " UTC (29 days left)") != std::string::npos ||
              valid.find(time + " UTC (30 days left)") != std::string::npos)
      << valid << " vs " << notAfter;
}

TEST_F(ClientProcess, JsonPrintsTheReplyAsReceived) {
  const CertFiles& leaf = pki_.issue("trusted");
  Peer trusted = tlsServer(leaf);
  const ClientRun probe =
      run({"--json", "probe", "https://" + trusted.address(), "--route", "direct"});
  EXPECT_EQ(probe.status, 0) << probe.err;
  // The request id differs from run to run, so the reply is checked in pieces around it: its start
  // here, then from the quote that closes the id, then its end.
  EXPECT_EQ(probe.out.rfind("{\"version\":2,\"id\":\"", 0), 0u) << probe.out;
  EXPECT_NE(probe.out.find("\",\"ok\":true,\"peer\":[\""), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"protocol\":\"TLS 1.3\"}\n"), std::string::npos) << probe.out;
  // The first newline is also the last character, so the reply is one line and nothing follows it.
  EXPECT_EQ(probe.out.find('\n'), probe.out.size() - 1) << probe.out;

  // Here --json stands after the command, in the probe above before it; both places have to work.
  const ClientRun status = run({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  // Skips the part that varies: {"version":2,"id":" is 19 characters, an id of 36 makes 55, and
  // its closing quote 56. From there on the reply is fixed and compared to its end.
  EXPECT_EQ(status.out.substr(56),
            ",\"ok\":true,\"message\":\"Native host connected. Probe and file settings come from "
            "managed extension policy.\"}\n")
      << status.out;
}

TEST_F(ClientProcess, StatusAndAppend) {
  const std::string head =
      "host:      " + fs::canonical(dir_.executable()).string() + "\ncaller:    " + kCaller + "\n";
  const std::string statusHead = head +
                                 "status:    ok\nmessage:   Native host connected. Probe and file "
                                 "settings come from managed extension policy.\n";
  // Has to come before the installer run below, since it expects that no identity exists yet.
  ClientRun r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statusHead +
                       "identity:  none installed (run tarvix-host --initialize-device-id as the "
                       "installer)\n");

  // Runs the host itself, not the client, to create the identity. ASSERT, because the rest of the
  // test reads the file this leaves behind.
  HostProcess installer(dir_.executable(), {"--initialize-device-id"}, env());
  ASSERT_EQ(installer.wait(), 0) << installer.stderrText();
  const std::string value =
      peers::readFile(dir_.registryRoot() + "/SOFTWARE/Tarvix/InstallationId");
  // After the first 4 bytes come 74, which is 37 units of two bytes. The loop takes the first byte
  // of each unit and its condition leaves out the last one: i runs from 4 to 74, which gives the
  // 36 characters of the id.
  ASSERT_EQ(value.size(), 4u + 74u);
  std::string id;
  for (size_t i = 4; i + 2 < value.size(); i += 2) id += value[i];
  r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statusHead + "identity:  " + id + "\n");

  const std::string batch = dir_.path() + "/batch.json";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the client reads it. The blanks and line breaks in this JSON are deliberate input: the
  // stored line checked at the end has none.
  std::ofstream(batch) << R"({"schemaVersion": 1, "batchId": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
  "reporterId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "events": [{"eventId": "16fd2706-8baf-433b-82eb-8c7fada847da", "type": "observation"}]})";
  const std::string notBatch = dir_.path() + "/not-batch.json";
  // Valid JSON without the batch's ids and events, so the client passes it on and the refusal
  // comes back as a failed reply, with status 1 and not the 2 of a usage error.
  std::ofstream(notBatch) << R"({"schemaVersion": 1})";
  // The order matters: "again" sends the batch that "stored" has just written. Both print the same
  // text, so the cases alone do not show whether it was written twice; the comparison of the file
  // after the loop does.
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
  } kCases[] = {
      {"stored",
       {"append", "--file", "c.jsonl", "--retention", "3", batch},
       0,
       head + "append to Tarvix/Reports/c.jsonl under the local application data folder\n"
              "result:    ok, the batch is stored (a batch already stored is not written again)\n"},
      {"again",
       {"append", "--file", "c.jsonl", batch},
       0,
       head + "append to Tarvix/Reports/c.jsonl under the local application data folder\n"
              "result:    ok, the batch is stored (a batch already stored is not written again)\n"},
      {"not a batch",
       {"append", "--file", "c.jsonl", notBatch},
       1,
       head + "append to Tarvix/Reports/c.jsonl under the local application data folder\n"
              "result:    FAILED\nmessage:   invalid report batch\n"},
  };
  for (const auto& c : kCases) {
    r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.label;
  }
  // One compact line and one newline are the whole file. The second append therefore added
  // nothing, and neither did the refused one.
  EXPECT_EQ(peers::readFile(dir_.dataDir() + "/Tarvix/Reports/c.jsonl"),
            R"({"schemaVersion":1,"batchId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
            R"("reporterId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","events":[{"eventId":)"
            R"("16fd2706-8baf-433b-82eb-8c7fada847da","type":"observation"}]})"
            "\n");
}

TEST_F(ClientProcess, ArgumentsTheHostWouldRefuseAreRefusedHereWithTheirName) {
  // Nothing is sent: a host that would answer is not even started (the
  // manifest allows nobody, so starting it would fail differently).
  dir_.writeManifest(R"({"allowed_origins":[]})");
  // The first two cases give the value in both spellings, "--timeout -5" and "--timeout=N". The
  // negative number has to be read as a value and not as an option, and 9223372036854775807, the
  // largest signed 64-bit integer, has to come back unchanged in the message, so it must not wrap
  // into the range on the way.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"probe", "https://127.0.0.1:9", "--timeout", "-5"},
       "tarvix-client: probe: --timeout -5 is outside the allowed range 500..15000 ms\n"
       "Try 'tarvix-client probe --help'.\n"},
      {{"probe", "https://127.0.0.1:9", "--timeout=9223372036854775807"},
       "tarvix-client: probe: --timeout 9223372036854775807 is outside the allowed range "
       "500..15000 ms\nTry 'tarvix-client probe --help'.\n"},
      {{"probe", "https://127.0.0.1:9", "--route", "fixed"},
       "tarvix-client: probe: --route fixed needs --proxy URL\n"
       "Try 'tarvix-client probe --help'.\n"},
      {{"probe", "chrome-extension://x"},
       "tarvix-client: probe: ORIGIN \"chrome-extension://x\" is not an HTTPS origin (expected "
       "an HTTPS origin)\nTry 'tarvix-client probe --help'.\n"},
      {{"append", "--file", "c.jsonl", "--retention", "400", "b.json"},
       "tarvix-client: append: --retention 400 is outside the allowed range 1..365 days\n"
       "Try 'tarvix-client append --help'.\n"},
      {{"--caller", "chrome-extension://bad", "status"},
       "tarvix-client: --caller \"chrome-extension://bad\" is not an extension origin "
       "(chrome-extension:// and 32 letters a to p)\nTry 'tarvix-client --help'.\n"},
  };
  for (const auto& c : kCases) {
    const ClientRun r = run(c.args);
    // Status 2 with an empty standard output marks a usage error. Had the host been started, the
    // manifest written above would have led to status 3.
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ClientProcess, HelpAndVersion) {
  ClientRun r = run({"probe", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("usage: tarvix-client [OPTIONS] probe ORIGIN [--allow SCOPE]...", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("  --timeout MS     the probe's time budget, 500..15000 ms"),
            std::string::npos)
      << r.out;
  r = run({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Fragments, not the whole text, so that other lines of the help can change. Those that end in
  // "\n" also require that nothing follows on their line.
  for (const char* line :
       {"tarvix-client [OPTIONS] status\n", "tarvix-client [OPTIONS] route ORIGIN",
        "tarvix-client [OPTIONS] check", "tarvix-client --version\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // route and check read their own options; their help comes through the
  // same dispatch, after the name or before it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"route", "--help"}, {"--help", "route"}, {"check", "--help"}, {"--help", "check"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    // The command's name is whichever of the two words is not --help, so one expectation serves
    // both orders.
    EXPECT_EQ(r.out.rfind("usage: tarvix-client " + (args[0] == "--help" ? args[1] : args[0]), 0),
              0u)
        << r.out;
  }
  // --json is a general option, but route rejects it: a usage error, found before any lookup of
  // the name.
  r = run({"--json", "route", "https://example.test"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("--json does not apply to route"), std::string::npos) << r.err;
  r = run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The macro has to expand to a string literal, as it is joined with its neighbours at compile
  // time.
  EXPECT_EQ(r.out, "tarvix-client " TARVIX_PROJECT_VERSION "\n");
}

TEST_F(ClientProcess, ACallerChosenOnTheCommandLine) {
  constexpr const char* kOther = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/";
  // kCaller stays in the manifest and comes first, so seeing kOther in the output shows that the
  // option was followed and not merely the first entry taken.
  dir_.writeManifest(std::string(R"({"allowed_origins":[")") + kCaller + R"(",")" + kOther +
                     R"("]})");
  ClientRun r = run({"status", "--caller", kOther});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("\ncaller:    ") + kOther + "\n"), std::string::npos) << r.out;
  // One the manifest does not allow: the host refuses to start serving, says
  // why on its standard error (passed through) and gives no reply.
  constexpr const char* kStranger = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
  // The name is well formed, a chrome-extension origin with 32 letters from a to p, so it passes
  // the client's own check and gets as far as the host. That is why the status is 3 here, where a
  // malformed caller gives 2.
  r = run({"--caller", kStranger, "status"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tarvix-client: the host gave no reply (exit status 1)\n"),
            std::string::npos)
      << r.err;
  // The host's own message has to be the first thing on standard error; the client's sentence
  // about the missing reply follows it.
  EXPECT_EQ(r.err.rfind("Tarvix: ", 0), 0u) << r.err;
}

TEST_F(ClientProcess, AHostThatNeverReadsIsGivenUpOn) {
  // A stand-in for a host that never reads its input nor answers (no real
  // host behaves so): a script beside the manifest that only sleeps. It
  // writes its process id first, to check that the client ended it.
  const std::string standIn = dir_.binDir() + "/stuck-host";
  const std::string pidFile = dir_.path() + "/stuck.pid";
  // exec replaces the shell by sleep under the same process id, so the number in the file is that
  // of the sleeping process. Without exec the client could end the shell while sleep ran on
  // unnoticed.
  std::ofstream(standIn) << "#!/bin/sh\necho $$ > " << pidFile << "\nexec sleep 600\n";
  // A file written through ofstream is not executable; this adds the right to run it.
  fs::permissions(standIn, fs::perms::owner_all);
  // A batch of 689 KB: far more than a pipe holds, one JSON value.
  const std::string batch = dir_.path() + "/large-batch.json";
  // 8 characters before the padding, 689000 of padding and 2 after it: 689010 bytes. A Linux pipe
  // holds 64 KB by default, so the client's write must stall.
  std::ofstream(batch) << "{\"pad\":\"" << std::string(689 * 1000, 'x') << "\"}";

  const auto started = std::chrono::steady_clock::now();
  const ClientRun r = run({"--host", standIn, "append", "--file", "r.jsonl", batch});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarvix-client: the host did not read the request within 16000 ms\n");
  // The client's own bound is 16 s; the point here is that it gives up at
  // all, so the check allows a loaded machine a long way past it.
  EXPECT_LT(took, std::chrono::seconds(90));
  const std::string pid = peers::readFile(pidFile);
  // std::stoi throws on an empty string. The newline that echo adds does no harm, as stoi stops at
  // the first character that is no digit.
  ASSERT_FALSE(pid.empty());
  // Signal 0 delivers nothing and only tells whether the process can be signalled. A survivor is
  // reported and then killed, so that it does not sleep on for its ten minutes after the test.
  if (::kill(std::stoi(pid), 0) == 0) {
    ADD_FAILURE() << "the stand-in host " << pid << " outlived the client";
    ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST_F(ClientProcess, UsageErrorsAndHostFailuresHaveTheirOwnExitStatus) {
  ClientRun r = run({"probe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tarvix-client: probe: probe takes one ORIGIN\nTry 'tarvix-client probe --help'.\n");

  // The directory does not exist either, so the start of the host fails. The message carries the
  // system's own error text after the path.
  r = run({"--host", dir_.path() + "/nowhere/tarvix-host", "status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "tarvix-client: " + dir_.path() + "/nowhere/tarvix-host: No such file or directory\n");

  // A stand-in host that answers with a frame that is no reply record, and
  // one that ends without answering: the tool's failure, not the probe's.
  const std::string badReply = dir_.binDir() + "/bad-reply-host";
  // The shell's printf turns the octal escapes into bytes: 5, 0, 0, 0 is a little-endian length of
  // 5, and "[1,2]" is exactly five characters. The frame is whole and its JSON valid; it is
  // refused because it is an array and not a reply.
  std::ofstream(badReply) << "#!/bin/sh\nprintf '\\005\\000\\000\\000[1,2]'\n";
  fs::permissions(badReply, fs::perms::owner_all);
  r = run({"--host", badReply, "status"});
  EXPECT_EQ(r.status, 3) << r.err;
  // What the host sent is still shown on standard output, with a newline added, while the
  // complaint goes to standard error.
  EXPECT_EQ(r.out, "[1,2]\n");
  EXPECT_EQ(r.err, "tarvix-client: the host's reply is not a reply record\n");
  const std::string crashing = dir_.binDir() + "/crashing-host";
  // The script sends itself SIGSEGV, number 11. The client reports that as 128 + 11 = 139 in its
  // message, and its own status stays 3.
  std::ofstream(crashing) << "#!/bin/sh\nkill -SEGV $$\n";
  fs::permissions(crashing, fs::perms::owner_all);
  r = run({"--host", crashing, "status"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarvix-client: the host gave no reply (exit status 139)\n");

  // A manifest that does not list the caller the client takes from it is
  // impossible; one that lists another extension than the browser's works.
  dir_.writeManifest(R"({"allowed_origins":[]})");
  // No --caller is given, so the client has to take one from the manifest and finds none. The
  // message is the client's own and names the manifest file.
  r = run({"status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "tarvix-client: " + fs::canonical(dir_.binDir()).string() +
                       "/native-host.json allows no caller\n");
}

// What `openssl verify` says first about `cert` (with the certificates of
// `untrusted` as the chain the server sent) for the IP address or name:
// "error N at depth D: TEXT", as the client prints it after "openssl:".
std::string opensslVerdict(const std::string& cert, const std::string& untrusted,
                           const std::string& name, const std::string& scratch,
                           const std::vector<std::string>& options = {}) {
  const std::string log = scratch + "/openssl-verify.txt";
  // Removed first for the same reason as in opensslField(): a verdict left from the previous case
  // must not be taken for this one.
  fs::remove(log);
  const bool ip = name.find_first_not_of("0123456789.") == std::string::npos;
  std::vector<std::string> argv = {"openssl", "verify", ip ? "-verify_ip" : "-verify_hostname",
                                   name};
  if (!untrusted.empty()) argv.insert(argv.end(), {"-untrusted", untrusted});
  argv.insert(argv.end(), options.begin(), options.end());
  // The certificate goes last, since openssl reads options before file names.
  argv.push_back(cert);
  // These certificates are meant to fail, so a zero status is the test's failure here, the reverse
  // of opensslField().
  EXPECT_NE(peers::runCommand(argv, log), 0) << "openssl verify accepted " << cert;
  const std::string text = peers::readFile(log);
  // openssl may report several errors for one certificate; the first one is used.
  const size_t at = text.find("error ");
  if (at == std::string::npos) return "<no error in: " + text + ">";
  // "error 64 at 0 depth lookup: IP address mismatch"
  const std::string line = text.substr(at, text.find('\n', at) - at);
  const size_t atWord = line.find(" at ");
  const size_t depthEnd = line.find(" depth lookup: ");
  // A line of another shape is returned in angle brackets, so the comparison fails and shows what
  // openssl said.
  if (atWord == std::string::npos || depthEnd == std::string::npos) return "<" + line + ">";
  // In the example " at " is found at 8 and " depth lookup: ", 15 characters long, at 13. The
  // depth is 13 - 8 - 4 = 1 character from position 12, "0", and the text starts at 28, which
  // gives "error 64 at depth 0: IP address mismatch".
  return line.substr(0, atWord) + " at depth " + line.substr(atWord + 4, depthEnd - atWord - 4) +
         ": " + line.substr(depthEnd + 15);
}

// openssl's "Feb  1 00:00:00 2020 GMT" as the client writes it,
// "2020-02-01 00:00:00 UTC".
std::string asClientDate(const std::string& text) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char out[64];
  // Each name takes three letters, so its position divided by 3 counts the months before it: "Feb"
  // is at 3, and 3 / 3 + 1 = 2.
  const int month = static_cast<int>(kMonths.find(text.substr(0, 3)) / 3) + 1;
  // stoi skips the blank that openssl puts before a one-digit day, and %02d writes a zero there: "
  // 1" becomes "01". The year is read at position 16 and the time at 7, as the input has fixed
  // columns.
  std::snprintf(out, sizeof out, "%s-%02d-%02d %s UTC", text.substr(16, 4).c_str(), month,
                std::stoi(text.substr(4, 2)), text.substr(7, 8).c_str());
  return out;
}

// The line of `text` that starts with `label`, without it; "" when none.
std::string lineAfter(const std::string& text, const std::string& label) {
  // The newline in the search ties the label to the start of a line, so a label on the very first
  // line is not found; the output starts with the "host:" line, which no test looks up this way.
  // rfind takes the last match.
  const size_t at = text.rfind("\n" + label);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + label.size();
  return text.substr(from, text.find('\n', from) - from);
}

TEST_F(ClientProcess, EachCertificateFailureIsExplainedAsOpensslVerifySeesIt) {
  // Fixtures: another authority (same kind of name, not trusted here), an
  // intermediate of the trusted CA, and leaves with each fault.
  const std::string otherDir = dir_.path() + "/other-ca";
  fs::create_directories(otherDir);
  // A second authority in a directory of its own. The environment of the runs names the first CA
  // alone, so what this one issues has no trusted issuer.
  TestPki other(otherDir, "Other Test CA");
  const CertFiles& inter = pki_.issue(
      "intermediate",
      {.commonName = "Tarvix Test Intermediate", .dnsNames = {}, .ipAddresses = {}, .isCa = true});
  // The intermediate's certificate is served where a leaf says to fetch it.
  const std::string aiaRoot = dir_.path() + "/aia";
  fs::create_directories(aiaRoot);
  std::ofstream(aiaRoot + "/intermediate.der", std::ios::binary) << inter.der;
  // Has to run before the leaf that points to it is issued, because its port becomes part of the
  // URL inside that certificate.
  Peer aia = peers::startHttpServer(aiaRoot, dir_.path() + "/aia.log");
  const std::string aiaUrl = "http://" + aia.address() + "/intermediate.der";

  const CertFiles& wrongName =
      pki_.issue("wrong-name",
                 {.dnsNames = {"other.example", "*.other.example"}, .ipAddresses = {"192.0.2.7"}});
  const CertFiles& expired = pki_.issue("expired", {.expired = true});
  const CertFiles& notYetValid = pki_.issue("not-yet-valid", {.notYetValid = true});
  const CertFiles& unknownIssuer = other.issue("by-other-ca");
  // The test server is given the leaf alone, so the intermediate is missing from what it sends.
  // This leaf carries no address for it; the next one does, and that difference decides between
  // the two reasons expected below.
  const CertFiles& noIntermediate = pki_.issue("below-intermediate", {.issuer = &inter});
  // The port is part of the name because it is part of the certificate's content: a certificate
  // with another port in its URL must not go by the same name.
  const CertFiles& noIntermediateAia =
      pki_.issue("below-intermediate-aia-" + std::to_string(aia.port),
                 {.issuer = &inter, .caIssuersUrl = aiaUrl});
  const CertFiles& selfSigned = pki_.issue("self-signed", {.selfSigned = true});
  const std::string notAfter = opensslField(expired.cert, {"-enddate"}, "notAfter", dir_.path());
  const std::string expiredOn = asClientDate(notAfter);

  const struct {
    const char* label;
    const CertFiles* leaf;
    // The rest of the line may differ, so the check cuts the printed reason to the length of this
    // text before it compares.
    std::string reason;  // the start of the "reason:" line
    // Pieces that have to occur somewhere in the same line, for wording that follows the compared
    // start.
    std::vector<std::string> alsoSaid;
  } kCases[] = {
      {"wrong name",
       &wrongName,
       "name mismatch: the server's certificate is not for 127.0.0.1; its subjectAltNames are "
       "DNS:other.example, DNS:*.other.example, IP:192.0.2.7",
       {}},
      {"expired",
       &expired,
       "expired: the server's certificate (CN=localhost) expired on " + expiredOn,
       {" (valid from " +
        asClientDate(opensslField(expired.cert, {"-startdate"}, "notBefore", dir_.path())) +
        " to " + expiredOn + ")"}},
      {"not yet valid",
       &notYetValid,
       "not yet valid: the server's certificate (CN=localhost) is valid only from " +
           asClientDate(opensslField(notYetValid.cert, {"-startdate"}, "notBefore", dir_.path())) +
           " (to " +
           asClientDate(opensslField(notYetValid.cert, {"-enddate"}, "notAfter", dir_.path())) +
           "); check this machine's clock too",
       {}},
      {"unknown issuer",
       &unknownIssuer,
       "unknown issuer: no certificate in this machine's trust store issued CN=localhost "
       "(issuer CN=Other Test CA), and the server sent 1 certificate and none that did.",
       {"(the certificate names no address to fetch its issuer from)"}},
      {"intermediate not sent, no address to fetch it",
       &noIntermediate,
       "unknown issuer: no certificate in this machine's trust store issued CN=localhost "
       "(issuer CN=Tarvix Test Intermediate)",
       {"or the server leaves out an intermediate certificate"}},
      {"intermediate not sent",
       &noIntermediateAia,
       "intermediate not sent: the server did not send the certificate of CN=Tarvix Test "
       "Intermediate, which issued CN=localhost; fetched from " +
           aiaUrl,
       {"it completes a chain to a trusted root. The server must send it."}},
      {"self-signed",
       &selfSigned,
       "self-signed: the server's certificate (CN=localhost) is signed by its own key, and this "
       "machine's trust store does not hold it",
       {}},
  };
  for (const auto& c : kCases) {
    // A new server for each case, gone at the end of the iteration. It presents just the leaf,
    // which is why every case expects "the 1 certificate".
    Peer server = tlsServer(*c.leaf);
    const std::string origin = "https://" + server.address();
    const ClientRun r = run({"probe", origin, "--route", "direct", "--timeout", "5000"});
    EXPECT_EQ(r.status, 1) << c.label << "\n" << r.err;
    EXPECT_NE(r.out.find("result:    FAILED, native_tls_error\n"), std::string::npos)
        << c.label << "\n"
        << r.out;
    EXPECT_NE(r.out.find("re-check:  this client connected to " + origin +
                         " directly\n           and verified the 1 certificate the server "
                         "presented against this machine's trust store for the name 127.0.0.1\n"),
              std::string::npos)
        << c.label << "\n"
        << r.out;
    const std::string reason = lineAfter(r.out, "reason:    ");
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << c.label << "\n" << r.out;
    for (const std::string& more : c.alsoSaid) {
      EXPECT_NE(reason.find(more), std::string::npos) << c.label << ": " << more << "\n" << reason;
    }
    // The empty second argument tells openssl of no further certificates, which matches what the
    // server sent. In the case with a fetched intermediate this line therefore still gives the
    // verdict on the chain as sent, not on the completed one.
    EXPECT_EQ(lineAfter(r.out, "openssl:   "),
              opensslVerdict(c.leaf->cert, "", "127.0.0.1", dir_.path()))
        << c.label;
  }

  // The same name check for a DNS name: the subjectAltNames listed.
  Peer server = tlsServer(wrongName);
  // The same kind of server reached by name and not by address, so the name to be matched changes
  // and openssl has to be asked about "localhost" as well.
  const std::string origin = "https://localhost:" + std::to_string(server.port);
  const ClientRun r = run({"probe", origin, "--route", "direct", "--timeout", "5000"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Compared as a whole line this time, so nothing may follow the list of names.
  EXPECT_EQ(lineAfter(r.out, "reason:    "),
            "name mismatch: the server's certificate is not for localhost; its subjectAltNames "
            "are DNS:other.example, DNS:*.other.example, IP:192.0.2.7")
      << r.out;
  EXPECT_EQ(lineAfter(r.out, "openssl:   "),
            opensslVerdict(wrongName.cert, "", "localhost", dir_.path()));
}

TEST_F(ClientProcess, AWeakKeyIsNamedWithTheSecurityLevel) {
  // The host's TLS client and the re-check run at this machine's default
  // level (Debian's configuration sets 2: RSA keys of 2048 bits at least).
  const int level = client::defaultSecurityLevel();
  // At OpenSSL's level 1 a 1024-bit RSA key is still strong enough, so there would be no failure
  // to explain; level 2 asks for 2048 bits.
  if (level < 2) GTEST_SKIP() << "security level " << level << " accepts a 1024-bit RSA key";
  const CertFiles& weak = pki_.issue("weak-rsa-1024", {.rsaBits = 1024});
  // The server has to be told to accept any level, as OpenSSL would otherwise refuse to load the
  // weak certificate on the server's side and the client would have nothing to judge.
  Peer server = peers::startTlsServer(
      pki_.dir(), {.cert = weak.cert, .key = weak.key, .anySecurityLevel = true});
  const ClientRun r =
      run({"probe", "https://" + server.address(), "--route", "direct", "--timeout", "5000"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(lineAfter(r.out, "reason:    "),
            "weak key: the server's certificate (CN=localhost) has a 1024-bit RSA key, below "
            "this machine's TLS security level " +
                std::to_string(level))
      << r.out;
  // The level is handed to openssl explicitly, so both verdicts apply the same demand on the key.
  EXPECT_EQ(lineAfter(r.out, "openssl:   "),
            opensslVerdict(weak.cert, "", "127.0.0.1", dir_.path(),
                           {"-auth_level", std::to_string(level)}));
}

TEST_F(ClientProcess, TheRecheckTakesTheFixedRoutesProxyAndNamesWhatStoppedIt) {
  const CertFiles& expired = pki_.issue("expired", {.expired = true});
  Peer server = tlsServer(expired);
  Peer proxy = peers::startTinyproxy(pki_.dir());
  const std::string origin = "https://" + server.address();
  // No --route here: --proxy alone is enough for the fixed route, and the re-check has to go
  // through the same proxy as the probe.
  ClientRun r = run({"probe", origin, "--proxy", "http://" + proxy.address()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("re-check:  this client connected to " + origin +
                       " through the proxy http://" + proxy.address() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(lineAfter(r.out, "openssl:   "),
            opensslVerdict(expired.cert, "", "127.0.0.1", dir_.path()));
  // An HTTPS proxy: TLS to the proxy, CONNECT inside it, the origin's
  // handshake inside that.
  Peer httpsProxy = peers::startStunnel(pki_.dir(), pki_.issue("trusted").cert,
                                        pki_.issue("trusted").key, proxy.address());
  // The stunnel in front hands its traffic to the tinyproxy started above. Its certificate is the
  // trusted leaf, so TLS to the proxy succeeds and the verdict below is about the origin's expired
  // certificate.
  r = run({"probe", origin, "--proxy", "https://" + httpsProxy.address()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      r.out.find("re-check:  this client connected to " + origin + " through the proxy https://" +
                 httpsProxy.address() + "\n           and verified the 1 certificate"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(lineAfter(r.out, "openssl:   "),
            opensslVerdict(expired.cert, "", "127.0.0.1", dir_.path()));

  // A route the client does not follow is said so; a refused port is named.
  const std::string closed = "https://127.0.0.1:" + std::to_string(peers::freePort());
  r = run({"probe", closed, "--route", "system", "--allow-direct", "--timeout", "2000"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("re-check:  this client connected to " + closed +
                       " directly (this client does not follow the system's proxy settings; "
                       "the host's route may have differed)\n           and got no "
                       "certificates: cannot connect to 127.0.0.1 port "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(": Connection refused\n"), std::string::npos) << r.out;
}

TEST_F(ClientProcess, ProgressOnATerminalOnly) {
  // A server that accepts and never answers: the host waits out the whole
  // budget, and so does the client's own re-check.
  peers::LoopbackServer silent;
  const std::string origin = "https://" + silent.address();
  const std::vector<std::string> args = {"probe", origin, "--route", "direct", "--timeout", "1500"};

  int master = -1;
  int slave = -1;
  // The client gets the slave end as its standard error and the test reads the master end.
  // runClient() does not fit, as it sends standard error to a file.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string outPath = dir_.path() + "/progress.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Standard error alone becomes the terminal, while standard output stays a file. The progress
  // must then depend on the first and must not leak into the second.
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  ChildCommand command(client(), args, env());
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, client().c_str(), &actions, nullptr, command.argv(), command.envp()),
            0);
  // The test's own slave end is closed right after this: as long as it stayed open, the terminal
  // would not report a hangup when the client's side is gone, and the loop below waits for that.
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  // Everything the terminal gets, until the client has ended and the
  // terminal has nothing more (EIO once no process holds it).
  std::string terminal;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reads while the client runs, since a terminal's buffer is small and a client that filled it
  // would block.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        terminal.append(buf, static_cast<size_t>(n));
        // Goes back for more before looking at the process, so pending output is taken first and
        // the last escape sequence is not lost when the client ends.
        continue;
      }
      // A read that yields nothing ends the loop only once the client has been collected; before
      // that it may still be about to exit.
      if (ended) break;
    }
    // After the child has been collected, waitpid would fail for its id, so it is not called again
    // and `status` keeps the value.
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (ended && (p.revents & POLLHUP) != 0) break;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the client did not end";
  }
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << terminal;
  // The seconds left change while the line is redrawn, so the text is checked on both sides of the
  // number. "\r" returns to the start of the line and "\033[K" clears what a longer earlier text
  // left. The budget of 1500 ms is shown as 1.5 s. The explicit std::string gives all three
  // elements one type, which the braced list needs.
  for (const std::string& shown :
       {"\rtarvix-host is probing " + origin + " (route direct, budget 1.5 s), ",
        std::string(" s left\033[K"),
        "\rre-checking the certificates of " + origin + " directly\033[K"}) {
    EXPECT_NE(terminal.find(shown), std::string::npos) << shown << "\n" << terminal;
  }
  // The line erased at the end.
  ASSERT_GE(terminal.size(), 4u) << terminal;
  EXPECT_EQ(terminal.substr(terminal.size() - 4), "\r\033[K") << terminal;
  const std::string out = peers::readFile(outPath);
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  // The server accepts the connection but does not answer, so it is the handshake that runs out of
  // time, and the re-check's limit is the probe's own --timeout.
  EXPECT_NE(
      out.find("and got no certificates: the TLS handshake failed: no answer within 1500 ms\n"),
      std::string::npos)
      << out;

  // Standard error on a file: nothing there at all.
  const ClientRun r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // The same arguments a second time: where standard error goes must not change standard output.
  // Both texts pass through withoutValidity() because the times in them differ between runs.
  EXPECT_EQ(withoutValidity(r.out), withoutValidity(out));
}

}  // namespace
}  // namespace tarvix::e2e
