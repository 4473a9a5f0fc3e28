// tarvix-client run as a process against the built host and real servers:
// what it prints for people, its --json output and its exit status. The
// certificate facts it prints are checked against the openssl command's view
// of the same certificate files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/host_harness.h"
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
  const char* path = std::getenv("TARVIX_CLIENT_BINARY");
  if (path != nullptr && path[0] != '\0') return path;
  return fs::path(hostBinary()).parent_path().string() + "/src/client/tarvix-client";
}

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
  const std::string outPath = scratch + "/client.out";
  const std::string errPath = scratch + "/client.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  ChildCommand command(executable, args, env);
  pid_t pid = -1;
  ClientRun run;
  const int rc =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, command.argv(), command.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.status = -2;
      run.out = peers::readFile(outPath);
      run.err = peers::readFile(errPath);
      return run;
    }
    ::usleep(10000);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = peers::readFile(outPath);
  run.err = peers::readFile(errPath);
  return run;
}

// What the openssl command prints for one field of a certificate file, after
// "field=" (e.g. "sha256 Fingerprint", "notAfter").
std::string opensslField(const std::string& cert, const std::vector<std::string>& options,
                         const std::string& field, const std::string& scratch) {
  const std::string log = scratch + "/openssl-field.txt";
  fs::remove(log);
  std::vector<std::string> argv = {"openssl", "x509", "-in", cert, "-noout"};
  argv.insert(argv.end(), options.begin(), options.end());
  EXPECT_EQ(peers::runCommand(argv, log), 0);
  std::string text = peers::readFile(log);
  const size_t at = text.find(field + "=");
  if (at == std::string::npos) return "<" + field + " missing>";
  text = text.substr(at + field.size() + 1);
  return text.substr(0, text.find('\n'));
}

class ClientProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestPki::shared(); }
  ClientProcess() : pki_(TestPki::shared()) {
    dir_.allowCaller();
    // The client lies beside the host, as installed.
    fs::copy_file(clientBinary(), client());
  }

  std::string client() const { return dir_.binDir() + "/tarvix-client"; }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = dir_.baseEnv();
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
    const std::string fp =
        opensslField(cert.cert, {"-fingerprint", "-sha256"}, "sha256 Fingerprint", dir_.path());
    return "subject: " + subject + "\n      issuer:  " + issuer + "\n" +
           "      key:     EC P-256, 256 bits\n" + "      sha256:  " + fp + "\n";
  }

  TestPki& pki_;
  HostDir dir_;
};

// Removes the "valid:" lines (dates depend on the day the certificates were
// made; checked on their own below) and the explanation of a failure from
// the host's trace, whose times vary (tests/e2e/trace_process.cc checks it).
std::string withoutValidity(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    static const char* const kVarying[] = {"      valid:   ", "failed:    ", "error:     ",
                                           "pac:       ",     "chosen:    ", "elapsed:   "};
    bool varying = false;
    for (const char* prefix : kVarying) varying = varying || line.rfind(prefix, 0) == 0;
    if (!varying) out += line;
    start = end;
  }
  return out;
}

TEST_F(ClientProcess, ProbesPrintTheChainAsPeopleReadIt) {
  const CertFiles& leaf = pki_.issue("trusted");
  const CertFiles& selfSigned = pki_.issue("self-signed", {.selfSigned = true});
  Peer trusted = tlsServer(leaf);
  Peer unknown = tlsServer(selfSigned);
  Peer proxy = peers::startTinyproxy(pki_.dir());
  const std::string origin = "https://" + trusted.address();
  const std::string leafFacts = certificateFacts(leaf, "CN=localhost", "CN=Tarvix Test CA");
  const std::string caFacts = certificateFacts(pki_.ca(), "CN=Tarvix Test CA", "CN=Tarvix Test CA");
  const std::string head =
      "host:      " + fs::canonical(dir_.executable()).string() + "\ncaller:    " + kCaller + "\n";

  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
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
           leafFacts + "  [1] " + caFacts},
      {"fixed through tinyproxy",
       {"probe", origin, "--route", "fixed", "--proxy", "http://" + proxy.address()},
       0,
       head + "probe of " + origin + "\nroute:     fixed through proxy http://" + proxy.address() +
           "\nresult:    ok, TLS 1.3\n"
           "certificates presented by the server (peer, 1):\n  [0] " +
           leafFacts + "verified chain 1 of 1 (leaf first, trust anchor last):\n  [0] " +
           leafFacts + "  [1] " + caFacts},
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
           certificateFacts(selfSigned, "CN=localhost", "CN=localhost")},
      {"denied by its scopes",
       {"probe", origin, "--route", "direct", "--allow", "https://other.example"},
       1,
       head + "probe of " + origin +
           "\nroute:     direct (connect to the origin without a proxy)\n"
           "result:    FAILED, native_target_denied\n"
           "           the request's own policy does not allow this probe (scopes, origin or time "
           "budget)\n"},
      {"route policy refused",
       {"probe", origin, "--route", "fixed"},
       1,
       head + "probe of " + origin +
           "\nroute:     fixed without a proxy URL\n"
           "result:    FAILED, native_route_unavailable\n"
           "           no usable route to the origin (invalid route policy, route resolution "
           "failed, or the connection through the proxy failed)\n"
           "message:   invalid proxy URL\n"},
  };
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
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string valid = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(valid.find(notAfter.substr(notAfter.size() - 8, 4) + "-"), std::string::npos)
      << valid << " vs " << notAfter;
  // Made a moment ago for 30 days: 29 whole days and some hours left, or 30
  // when the seconds of both clocks round that way.
  const std::string time = notAfter.substr(7, 8);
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
  EXPECT_EQ(probe.out.rfind("{\"version\":2,\"id\":\"", 0), 0u) << probe.out;
  EXPECT_NE(probe.out.find("\",\"ok\":true,\"peer\":[\""), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"protocol\":\"TLS 1.3\"}\n"), std::string::npos) << probe.out;
  EXPECT_EQ(probe.out.find('\n'), probe.out.size() - 1) << probe.out;

  const ClientRun status = run({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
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
  ClientRun r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statusHead +
                       "identity:  none installed (run tarvix-host --initialize-device-id as the "
                       "installer)\n");

  HostProcess installer(dir_.executable(), {"--initialize-device-id"}, env());
  ASSERT_EQ(installer.wait(), 0) << installer.stderrText();
  const std::string value =
      peers::readFile(dir_.registryRoot() + "/SOFTWARE/Tarvix/InstallationId");
  ASSERT_EQ(value.size(), 4u + 74u);
  std::string id;
  for (size_t i = 4; i + 2 < value.size(); i += 2) id += value[i];
  r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statusHead + "identity:  " + id + "\n");

  const std::string batch = dir_.path() + "/batch.json";
  std::ofstream(batch) << R"({"schemaVersion": 1, "batchId": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
  "reporterId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "events": [{"eventId": "16fd2706-8baf-433b-82eb-8c7fada847da", "type": "observation"}]})";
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
      {"bad directory",
       {"append", "--file", "c.jsonl", "--dir", "/abs", batch},
       1,
       head + "append to /abs/c.jsonl under the local application data folder\n"
              "result:    FAILED\nmessage:   Invalid relative report directory\n"},
  };
  for (const auto& c : kCases) {
    r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.label;
  }
  EXPECT_EQ(peers::readFile(dir_.dataDir() + "/Tarvix/Reports/c.jsonl"),
            R"({"schemaVersion":1,"batchId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
            R"("reporterId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","events":[{"eventId":)"
            R"("16fd2706-8baf-433b-82eb-8c7fada847da","type":"observation"}]})"
            "\n");
}

TEST_F(ClientProcess, AnyTimeBudgetGetsTheHostsOwnAnswer) {
  // Outside 500 to 15000 ms the host denies the probe at once; the client
  // shows that answer whatever the number (its own wait must not overflow).
  const std::string origin = "https://127.0.0.1:9";
  const std::string head = "host:      " + fs::canonical(dir_.executable()).string() +
                           "\ncaller:    " + kCaller + "\nprobe of " + origin +
                           "\nroute:     direct (connect to the origin without a proxy)\n";
  const std::string denied =
      head +
      "result:    FAILED, native_target_denied\n"
      "           the request's own policy does not allow this probe (scopes, origin or time "
      "budget)\n";
  const struct {
    const char* timeout;
    std::string out;
  } kCases[] = {
      {"2147483647", denied},
      {"2147483648", denied},
      {"9223372036854775807", denied},
      {"-9223372036854775808", denied},
      {"-1", denied},
      {"15001", denied},
      {"499", denied},
  };
  for (const auto& c : kCases) {
    const ClientRun r = run({"probe", origin, "--route", "direct", "--timeout", c.timeout});
    EXPECT_EQ(r.status, 1) << c.timeout << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.timeout;
    EXPECT_EQ(r.out, c.out) << c.timeout;
  }
}

TEST_F(ClientProcess, AHostThatNeverReadsIsGivenUpOn) {
  // A stand-in for a host that never reads its input nor answers (no real
  // host behaves so): a script beside the manifest that only sleeps. It
  // writes its process id first, to check that the client ended it.
  const std::string standIn = dir_.binDir() + "/stuck-host";
  const std::string pidFile = dir_.path() + "/stuck.pid";
  std::ofstream(standIn) << "#!/bin/sh\necho $$ > " << pidFile << "\nexec sleep 600\n";
  fs::permissions(standIn, fs::perms::owner_all);
  // A batch of 689 KB: far more than a pipe holds, one JSON value.
  const std::string batch = dir_.path() + "/large-batch.json";
  std::ofstream(batch) << "{\"pad\":\"" << std::string(689 * 1000, 'x') << "\"}";

  const auto started = std::chrono::steady_clock::now();
  const ClientRun r = run({"--host", standIn, "append", "--file", "r.jsonl", batch});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarvix-client: the host did not read the request within 16000 ms\n");
  // The client's own bound is 16 s; the point here is that it gives up at
  // all, so the check allows a loaded machine a long way past it.
  EXPECT_LT(took, std::chrono::seconds(90));
  const std::string pid = peers::readFile(pidFile);
  ASSERT_FALSE(pid.empty());
  if (::kill(std::stoi(pid), 0) == 0) {
    ADD_FAILURE() << "the stand-in host " << pid << " outlived the client";
    ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST_F(ClientProcess, UsageErrorsAndMissingHost) {
  ClientRun r = run({"probe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tarvix-client: probe takes one ORIGIN\n\nusage: tarvix-client", 0), 0u)
      << r.err;

  r = run({"--host", dir_.path() + "/nowhere/tarvix-host", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tarvix-client: " + dir_.path() + "/nowhere/tarvix-host: No such file or directory\n");

  // A manifest that does not list the caller the client takes from it is
  // impossible; one that lists another extension than the browser's works.
  dir_.writeManifest(R"({"allowed_origins":[]})");
  r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvix-client: " + fs::canonical(dir_.binDir()).string() +
                       "/native-host.json allows no caller\n");
}

}  // namespace
}  // namespace tarvix::e2e
