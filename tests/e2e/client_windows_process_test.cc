// tarvix-client.exe run as a process on Windows against the built host and
// the TLS servers that the test command starts on the Linux side for the
// Wine run (tarvix_tls_peers, found through TARVIX_TLS_PEERS): what it prints
// for people and its exit status. The certificate facts it reads with the
// system's certificate functions are checked against the certificate files:
// the fingerprints hashed here with BCrypt, the names and keys as the test
// authority made them, the dates of the expired certificate as they were set.
//
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "e2e/harness/host_harness.h"
#include "e2e/harness/pac_server.h"
#include "e2e/harness/user_proxy_settings_windows.h"
#include "peers/tls_peers_file.h"
#include "platform/test_support.h"

namespace tarvix::e2e {
namespace {

namespace fs = std::filesystem;

// TARVIX_CLIENT_BINARY, else the client's place in the build tree beside the
// host's.
std::string clientBinary() {
  // An empty TARVIX_CLIENT_BINARY counts as unset, so the variable can be blanked to get the path
  // in the build tree.
  const char* path = std::getenv("TARVIX_CLIENT_BINARY");
  if (path != nullptr && path[0] != '\0') return path;
  // Only the directory of the host's path is used: a host at X\tarvix-host.exe gives
  // X\src\client\tarvix-client.exe.
  return fs::path(hostBinary()).parent_path().string() + "\\src\\client\\tarvix-client.exe";
}

// Converts UTF-8 for the wide Windows calls in two passes: the first call gets no buffer and
// returns the length needed, the second fills the string. The source length is passed explicitly,
// so no terminating NUL is counted in the result. Empty text makes both calls return 0 and gives
// an empty string.
std::wstring wide(const std::string& text) {
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Reads the whole file as bytes; binary mode keeps CR LF pairs as they are for unixLines to
// handle. A file that cannot be opened gives an empty string, not an error, so callers that need
// the content have to check for emptiness.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The client writes text as Windows programs do, lines ending in CR LF.
std::string unixLines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped. "a\r\r\n" becomes "a\r\n": the first CR is
    // followed by another CR and stays, so stray carriage returns in the client's output still
    // show up in comparisons.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

struct ClientRun {
  std::string out;
  std::string err;
  // Stays -1 when the process could not be started, which no test expects as a status; otherwise
  // it holds the exit code, or -2 after a forced end.
  int status = -1;
};

// Runs the client to its end with this process's environment, its output
// and errors into files of `scratch`; one that has not ended within `limit`
// is terminated and reported with status -2. Lines are given back ending in
// LF alone. The test's arguments hold no
// quotes, so quoting those with spaces is enough.
ClientRun runClient(const std::string& executable, const std::vector<std::string>& args,
                    const std::string& scratch,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
  // CreateProcessW does not add the program's name to the arguments, so the line begins with it;
  // the quotes keep a path with spaces together as the first argument.
  std::wstring commandLine = L"\"" + wide(executable) + L"\"";
  for (const std::string& arg : args) {
    // An argument "status" is appended as it stands after a space, while "C:\my dir\x" is appended
    // between quotes so that the client's runtime does not split it in two.
    commandLine += arg.find(' ') == std::string::npos || arg.empty() ? L" " + wide(arg)
                                                                     : L" \"" + wide(arg) + L"\"";
  }
  const std::string outPath = scratch + "\\client.out";
  const std::string errPath = scratch + "\\client.err";
  // TRUE marks the handles opened with this structure as inheritable. Without it the client would
  // get handle numbers that mean nothing in its own process, even though CreateProcessW is told to
  // pass handles on.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto create = [&](const std::string& path) {
    // CREATE_ALWAYS empties the file of an earlier run. The tests run the client several times
    // with the same scratch directory, and leftovers from a longer earlier output would otherwise
    // end up in the next result.
    return ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE out = create(outPath);
  const HANDLE err = create(errPath);
  // Reading from NUL gives end of file at once, so a client that reads its standard input cannot
  // wait for somebody to type.
  const HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
  // The three handles count only with STARTF_USESTDHANDLES set, and then all three are taken from
  // here, which is why the input needs a handle too.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  ClientRun run;
  // CreateProcessW may write into the command line, so it gets the string's own writable buffer.
  // The executable is named separately, which rules out a search along the path. The null
  // environment means a copy of this process's, and that is how variables set by a test with
  // SetEnvironmentVariableA reach the client.
  const BOOL started = ::CreateProcessW(wide(executable).c_str(), commandLine.data(), nullptr,
                                        nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  // This process's copies of the three handles are closed by now on both paths. A failed start
  // returns the initial -1 with empty texts.
  if (!started) return run;
  // The limit is turned into milliseconds, 120 s into 120000. TerminateProcess only asks for the
  // end, so the second wait makes sure the process is gone before its output files are read.
  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count() * 1000)) !=
      WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    run.status = -2;
  } else {
    // The exit code is unsigned on Windows. Turned into an int, a crash code such as 0xC0000005
    // becomes a negative number, so it cannot be taken for one of the small statuses the tests
    // expect.
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    run.status = static_cast<int>(code);
  }
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  // Read only after the process has ended, so the files are complete. After a forced end they hold
  // whatever was written up to then, which helps to explain the failure.
  run.out = unixLines(readFile(outPath));
  run.err = unixLines(readFile(errPath));
  return run;
}

// The SHA-256 of `der` as the client prints it: upper-case hex pairs
// separated by ":".
std::string fingerprint(const std::string& der) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Starts as zeros, so if the hash cannot be created the result is 32 pairs of "00" and not
  // leftover stack bytes.
  unsigned char digest[32] = {};
  // "?" can never equal a printed fingerprint, so without the provider the comparison fails
  // visibly.
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return "?";
  if (::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(der.data())),
                     static_cast<ULONG>(der.size()), 0);
    ::BCryptFinishHash(hash, digest, sizeof digest, 0);
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(alg, 0);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The separator goes before each byte but the first, so 32 bytes give 64 digits and 31 colons,
  // 95 characters. A byte 0xA5 adds "A" from its upper four bits and "5" from its lower four.
  for (unsigned char b : digest) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Removes the "valid:" lines (dates depend on the moment the certificates
// were made; checked on their own below).
// Also drops the explanation from the host's trace, whose times vary (its
// lines are checked on their own below).
std::string withoutValidity(const std::string& text) {
  // Matched from the start of the line with their exact indentation and padding. If the client's
  // column widths change, the lines are no longer dropped and the comparisons with fixed text
  // fail.
  static const char* const kVarying[] = {
      "      valid:   ", "failed:    ", "error:     ", "pac:       ", "chosen:    ", "elapsed:   "};
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // `end` points past the line feed, so each line is kept or dropped together with its ending. A
    // last line without a line feed runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    bool varying = false;
    // rfind with position 0 looks for the prefix at the start of the line only, so the same words
    // further along a line do not make it count as varying.
    for (const char* prefix : kVarying) varying = varying || line.rfind(prefix, 0) == 0;
    if (!varying) out += line;
    start = end;
  }
  return out;
}

// The "windows:" line with only the SSL policy's code: the chain engine's
// flags and the code's text differ between systems.
std::string withPolicyCodeOnly(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    const size_t code = line.find("SSL policy 0x");
    // Both conditions must hold; a "windows:" line without a policy code passes unchanged and then
    // shows up in the comparison.
    if (line.rfind("windows:   ", 0) == 0 && code != std::string::npos) {
      // The 21 characters are the 13 of "SSL policy 0x" and eight hex digits. What stands before
      // and after them goes: a line with chain flags and a message around the code 0x800b0109
      // becomes "windows:   SSL policy 0x800b0109".
      line = "windows:   " + line.substr(code, 21) + "\n";
    }
    out += line;
    start = end;
  }
  return out;
}

// Runs a copy of the client from a HostDir made anew for each test, while the description of the
// TLS servers is loaded once and shared by the suite. The expected texts are built from both:
// head() from the directory, facts() and port() from the servers' description.
class WindowsClientProcess : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite, and again for the suite of a class derived from
  // this one, so peers_ is set before a test uses it.
  static void SetUpTestSuite() { peers_ = new peers::TlsPeersFile(peers::TlsPeersFile::load()); }
  static void TearDownTestSuite() {
    delete peers_;
    // Back to null so that no pointer to the deleted object is left for a later suite, which loads
    // its own.
    peers_ = nullptr;
  }

  // dir_ is already built when this body runs, so client() can use its path. copy_file creates no
  // directories and throws when the source is missing, which ends the test before the client is
  // run.
  WindowsClientProcess() {
    dir_.allowCaller();
    // The client lies beside the host, as installed.
    fs::copy_file(clientBinary(), client());
  }

  std::string client() const { return dir_.path() + "\\bin\\tarvix-client.exe"; }
  // The first two lines of the client's output for status and probe. These tests pass no --host,
  // so the expected path also shows that the client found the host in its own directory.
  std::string head() const {
    return "host:      " + dir_.path() + "\\bin\\tarvix-host.exe\ncaller:    " + kCaller + "\n";
  }
  // The output files lie in the test's own directory and are overwritten by the next run; the
  // ClientRun returned holds copies and stays valid.
  ClientRun run(const std::vector<std::string>& args) {
    return runClient(client(), args, dir_.path());
  }

  static std::string der(const std::string& name) { return peers_->der(name); }
  static std::string port(const std::string& name) {
    const std::string address = peers_->server(name);
    // The text after the last colon is the port, so an address such as "[::1]:4433" gives "4433"
    // in spite of the colons inside the brackets.
    return address.substr(address.rfind(':') + 1);
  }
  // The lines the client prints for one certificate of the test authority's
  // (all EC P-256), without the validity line.
  static std::string facts(const std::string& name, const std::string& subject,
                           const std::string& issuer) {
    // The fingerprint is computed from the certificate file, so a match shows that the client
    // described this very certificate and not just one with the same names. `name` is the file's
    // name, which can differ from the server's: the server "aia" presents "aialeaf".
    return "subject: " + subject + "\n      issuer:  " + issuer +
           "\n      key:     EC P-256, 256 bits\n      sha256:  " + fingerprint(der(name)) + "\n";
  }

  static peers::TlsPeersFile* peers_;
  // A new one for each test, since gtest builds a new fixture object for each.
  HostDir dir_;
};

peers::TlsPeersFile* WindowsClientProcess::peers_ = nullptr;

// The fixture does not create an installation identity, as WindowsClientCheck does, so the
// identity line says that none is installed while the status is still 0.
TEST_F(WindowsClientProcess, Status) {
  const ClientRun r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head() +
                       "status:    ok\nmessage:   Native host connected. Probe and file settings "
                       "come from managed extension policy.\nidentity:  none installed (run "
                       "tarvix-host --initialize-device-id as the installer)\n");
}

TEST_F(WindowsClientProcess, ProbesPrintTheChainAsPeopleReadIt) {
  // Has to come before the first use of a certificate or a server's address, which are there only
  // when the servers run.
  if (!peers_->available()) GTEST_SKIP() << peers_->skipReason();
  // The three certificates form one chain: each issuer is the subject of the next, and the last
  // names itself. The trusted case prints the first two as presented and all three as verified.
  const std::string leaf = facts("chained", "CN=localhost", "CN=Test Intermediate");
  const std::string inter = facts("inter", "CN=Test Intermediate", "CN=Tarvix Test CA");
  const std::string ca = facts("ca", "CN=Tarvix Test CA", "CN=Tarvix Test CA");
  // Shared by the cases whose handshake fails on the certificate. The text leaves the cause open;
  // the precise reason comes from the re-check lines built below.
  const std::string failed =
      "result:    FAILED, native_tls_error\n"
      "           no TLS connection with the origin (the direct connection or the TLS "
      "handshake failed)\n"
      "The certificate chain did NOT verify: the server presented the certificates below, "
      "but they failed verification against this machine's trust store (untrusted issuer, "
      "expired or not yet valid, or a name that does not match the origin).\n";
  // The client's own verification of what the server presented, as the
  // reply lists it, against this machine's stores and the origin's name.
  auto recheck = [](const std::string& reason, const char* policy) {
    // The count of one certificate is fixed in the text, so this suits only the servers that
    // present a single certificate, as all the failing ones here do.
    return "re-check:  this client verified the 1 certificate the server presented (as the "
           "reply lists them) against this machine's certificate stores for the name "
           "localhost\nreason:    " +
           reason + "\nwindows:   SSL policy " + policy + "\n";
  };
  const std::string direct = "\nroute:     direct (connect to the origin without a proxy)\n";
  // The origins differ only in port and all use the name localhost. The wrong name therefore lies
  // in the certificate, which is made for other.example, and not in the address.
  const std::string chained = "https://localhost:" + port("chained");
  const std::string selfSigned = "https://localhost:" + port("selfsigned");
  const std::string expired = "https://localhost:" + port("expired");
  const std::string wrongName = "https://localhost:" + port("wrongname");
  // The expected output of a case is head(), the probe line, the route and then `out`. The texts
  // are exact, apart from the lines that withoutValidity drops and the policy line that is cut
  // down.
  const struct {
    const char* label;
    std::string origin;
    int status;
    std::string out;  // after "probe of ORIGIN" and the route
    // Extra arguments, empty unless a case sets them. The last case uses the origin that succeeds
    // in the first one and adds --allow for another origin, so its refusal can only come from the
    // scopes.
    std::vector<std::string> more = {};
  } kCases[] = {
      {"trusted chain", chained, 0,
       "result:    ok, TLS 1.2\ncertificates presented by the server (peer, 2):\n  [0] " + leaf +
           "  [1] " + inter + "verified chain 1 of 1 (leaf first, trust anchor last):\n  [0] " +
           leaf + "  [1] " + inter + "  [2] " + ca},
      {"self-signed", selfSigned, 1,
       failed + "certificates presented by the server (peer, 1):\n  [0] " +
           facts("selfsigned", "CN=localhost", "CN=localhost") +
           recheck("self-signed: the server's certificate (CN=localhost) is signed by its own "
                   "key, and this machine's Root store does not hold it",
                   "0x800b0109")},
      {"expired", expired, 1,
       failed + "certificates presented by the server (peer, 1):\n  [0] " +
           facts("expired", "CN=localhost", "CN=Tarvix Test CA") +
           recheck("expired: the server's certificate (CN=localhost) expired on 2020-02-01 "
                   "00:00:00 UTC (valid from 2020-01-01 00:00:00 UTC to 2020-02-01 00:00:00 UTC)",
                   "0x800b0101")},
      {"wrong name", wrongName, 1,
       failed + "certificates presented by the server (peer, 1):\n  [0] " +
           facts("wrongname", "CN=localhost", "CN=Tarvix Test CA") +
           recheck("name mismatch: the server's certificate is not for localhost; its "
                   "subjectAltNames are DNS:other.example",
                   "0x800b010f")},
      // The leaf alone, without its intermediate. Wine's SSL policy lets a
      // partial chain pass; the chain engine's status tells.
      {"intermediate not sent", "https://localhost:" + port("aia"), 1,
       failed + "certificates presented by the server (peer, 1):\n  [0] " +
           facts("aialeaf", "CN=localhost", "CN=Test Intermediate") +
           recheck("unknown issuer: no certificate in this machine's stores issued CN=localhost "
                   "(issuer CN=Test Intermediate), and the server sent 1 certificate and none "
                   "that did. Either that issuer is an authority this machine does not trust, "
                   "or the server leaves out an intermediate certificate",
                   testing::runningUnderWine() ? "0x00000000" : "0x800b010a")},
      {"denied by its scopes",
       chained,
       1,
       "result:    FAILED, native_target_denied\n"
       "           the request's own policy does not allow this probe (scopes, origin or time "
       "budget)\n",
       {"--allow", "https://other.example"}},
  };
  for (const auto& c : kCases) {
    // The direct route keeps the proxy settings of the machine out of the result.
    std::vector<std::string> args = {"probe", c.origin, "--route", "direct"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const ClientRun r = run(args);
    std::string expected = head() + "probe of " + c.origin + direct + c.out;
    // Outside Wine the system may agree on TLS 1.3 with the same server. The expected text then
    // has its seven characters "TLS 1.2" replaced, while the certificates and the verified chain
    // have to stay the same.
    if (!testing::runningUnderWine() && r.out.find("result:    ok, TLS 1.3") != std::string::npos) {
      expected.replace(expected.find("TLS 1.2"), 7, "TLS 1.3");
    }
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
    // The whole text is compared, so an additional or missing line fails the case as much as a
    // wrong one.
    EXPECT_EQ(withoutValidity(withPolicyCodeOnly(r.out)), expected) << c.label;
    // A failure that reached the server is explained from the host's trace
    // too: the phase, the route and the time.
    if (c.out.find("native_tls_error") != std::string::npos) {
      // Looked for in the unfiltered output, because withoutValidity removes these lines. The
      // leading line feed ties each to the start of a line; for the elapsed time only its presence
      // is checked, as the value differs from run to run.
      for (const char* traced : {"\nfailed:    certificate verification\n",
                                 "\nchosen:    DIRECT (mode direct)\n", "\nelapsed:   "}) {
        EXPECT_NE(r.out.find(traced), std::string::npos) << c.label << ": " << traced << "\n"
                                                         << r.out;
      }
    }
  }

  // The validity line of the expired certificate: the dates it was made
  // with, and the whole days since it expired (at 2020-02-01 00:00:00 UTC).
  const int64_t before = (static_cast<int64_t>(std::time(nullptr)) - 1580515200) / 86400;
  // Runs the expired case again, because the loop above keeps no output and leaves the validity
  // line out of its comparison.
  const ClientRun r = run({"probe", expired, "--route", "direct"});
  // Taken a second time because midnight UTC may pass while the client runs. Division by 86400
  // drops the started day, so 10 days and 12 hours after the expiry count as 10; the client may
  // have printed the number from before or after midnight, and either is accepted.
  const int64_t after = (static_cast<int64_t>(std::time(nullptr)) - 1580515200) / 86400;
  const std::string line =
      "      valid:   2020-01-01 00:00:00 UTC to 2020-02-01 00:00:00 UTC (EXPIRED ";
  EXPECT_TRUE(r.out.find(line + std::to_string(before) + " days ago)\n") != std::string::npos ||
              r.out.find(line + std::to_string(after) + " days ago)\n") != std::string::npos)
      << r.out;
  // The leaf made for this run a moment ago for 30 days: 29 whole days and
  // some hours left, or 30 when both clocks round that way.
  const ClientRun ok = run({"probe", chained, "--route", "direct"});
  // The first validity line belongs to the leaf: the presented certificates are printed first, and
  // the leaf is their entry [0].
  const size_t at = ok.out.find("      valid:   ");
  ASSERT_NE(at, std::string::npos) << ok.out;
  const std::string valid = ok.out.substr(at, ok.out.find('\n', at) - at);
  EXPECT_TRUE(valid.find(" UTC (29 days left)") != std::string::npos ||
              valid.find(" UTC (30 days left)") != std::string::npos)
      << valid;
}

TEST_F(WindowsClientProcess, HostFailuresEndWithTheToolsStatus) {
  const std::string standIn = dir_.path() + "\\bin\\stand-in-host.exe";
  fs::copy_file(TARVIX_CLIENT_STAND_IN, standIn);
  const struct {
    const char* label;
    const char* mode;
    std::string out;
    std::string err;
  } kCases[] = {
      {"a frame that is no reply record", "bad-reply", "[1,2]\n",
       "tarvix-client: the host's reply is not a reply record\n"},
      {"no reply", "silent", "", "tarvix-client: the host gave no reply (exit status 1)\n"},
  };
  for (const auto& c : kCases) {
    ::SetEnvironmentVariableA("TARVIX_STAND_IN", c.mode);
    const ClientRun r = run({"--host", standIn, "status"});
    // Status 3 marks a failure of the host itself, apart from the 1 that a failed probe gives.
    EXPECT_EQ(r.status, 3) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
  }
  // No directory of this name exists, so the host cannot be started at all. Only the beginning of
  // the message is compared, up to the colon after the path, because the text that follows comes
  // from outside the test.
  const ClientRun r = run({"--host", dir_.path() + "\\nowhere\\tarvix-host.exe", "status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("tarvix-client: " + dir_.path() + "\\nowhere\\tarvix-host.exe: "),
            std::string::npos)
      << r.err;
}

TEST_F(WindowsClientProcess, AHostThatNeverReadsIsGivenUpOn) {
  const std::string standIn = dir_.path() + "\\bin\\stand-in-host.exe";
  fs::copy_file(TARVIX_CLIENT_STAND_IN, standIn);
  const std::string pidFile = dir_.path() + "\\stuck.pid";
  ::SetEnvironmentVariableA("TARVIX_STAND_IN", "stuck");
  ::SetEnvironmentVariableA("TARVIX_STAND_IN_PID", pidFile.c_str());
  // A batch of 689 KB: far more than a pipe holds, one JSON value.
  const std::string batch = dir_.path() + "\\large-batch.json";
  // The stream is a temporary, destroyed at the end of the statement, so the file is written out
  // and closed before the client opens it. Eight characters before the filler and two after make
  // 689010 bytes.
  std::ofstream(batch) << "{\"pad\":\"" << std::string(689 * 1000, 'x') << "\"}";

  // The steady clock is not moved by changes to the system's time, which would spoil a measured
  // duration.
  const auto started = std::chrono::steady_clock::now();
  const ClientRun r = run({"--host", standIn, "append", "--file", "r.jsonl", batch});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 3) << r.err;
  // Nothing may be printed as a reply when the request was never taken in.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarvix-client: the host did not read the request within 16000 ms\n");
  // The client's own bound is 16 s; the point here is that it gives up at
  // all, so the check allows a loaded machine a long way past it.
  EXPECT_LT(took, std::chrono::seconds(90));
  const std::string pid = readFile(pidFile);
  // Has to stop the test here: std::stoul below throws on an empty string.
  ASSERT_FALSE(pid.empty());
  // A null handle is taken to mean that no process with this id is left, the good outcome. The
  // right to terminate is asked for along with the right to wait, for the cleanup below.
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  if (process != nullptr) {
    // A wait of 0 ms only asks for the state: the handle is signalled once the process has ended.
    // One that still runs fails the test and is then ended, because a running executable would
    // keep its file in the test's directory from being deleted.
    if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the stand-in host " << pid << " outlived the client";
      ::TerminateProcess(process, 1);
    }
    ::CloseHandle(process);
  }
}

// tarvix-client check against a registration in the registry of the test's
// prefix: the browsers' keys and policies are made through the registry API
// here and removed again, while the HostDir's machine-wide mutex keeps the
// other tests that use the machine's keys out.
class WindowsClientCheck : public ::testing::Test {
 protected:
  // The browsers whose keys clean() removes. A test that writes keys for another browser has to
  // add it here, or they stay in the registry after the test.
  static constexpr const char* kBrowserKeys[] = {"Chromium", "Google\\Chrome", "Microsoft\\Edge"};

  // Builds the good installation that the tests start from: the client beside the host, a manifest
  // naming that host, a per-user registration for Chrome alone, and an installation identity. dir_
  // is built before this body runs, so its mutex is held before the registry is touched.
  WindowsClientCheck() {
    // Clears first as well, since a run that was cut short never reached the destructor and may
    // have left keys behind.
    clean();
    dir_.allowCaller();
    fs::copy_file(clientBinary(), client());
    manifest_ = dir_.binDir() + "\\com.tarvix.host.json";
    writeRegistration(dir_.executable(), kCaller);
    // The empty value name stands for the key's default value, which is where the manifest's path
    // is stored.
    setString(HKEY_CURRENT_USER, registrationKey("Google\\Chrome"), 0, L"", manifest_);
    // The check is non-fatal because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    const RunResult made = runHost(dir_.executable(), {"--initialize-device-id"}, {}, "");
    EXPECT_EQ(made.status, 0) << made.stderrText;
  }
  // The body runs before the members are destroyed, so the keys are removed while dir_ still holds
  // the mutex.
  ~WindowsClientCheck() override { clean(); }

  // The same relative path serves the user's and the machine's hive; Chrome's is
  // Software\Google\Chrome\NativeMessagingHosts\com.tarvix.host.
  static std::string registrationKey(const std::string& browser) {
    return "Software\\" + browser + "\\NativeMessagingHosts\\com.tarvix.host";
  }
  static std::string policyKey(const std::string& browser) {
    return "Software\\Policies\\" + browser;
  }

  // RegDeleteTreeW with a null subkey empties the open key but leaves the key itself, so that is
  // removed in a second step by its name. Both steps use the same view; otherwise the 32-bit key
  // could be emptied and the 64-bit one deleted. A key that does not exist is no error.
  static void deleteTree(HKEY root, const std::string& subkey, REGSAM view) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, wide(subkey).c_str(), 0, KEY_ALL_ACCESS | view, &key) == 0) {
      ::RegDeleteTreeW(key, nullptr);
      ::RegCloseKey(key);
      ::RegDeleteKeyExW(root, wide(subkey).c_str(), view, 0);
    }
  }
  static void clean() {
    // Covers each place the tests write to. The machine's registrations exist separately in the
    // 64-bit and 32-bit views and are removed from both; its policies are written in the 64-bit
    // view only.
    for (const char* b : kBrowserKeys) {
      deleteTree(HKEY_CURRENT_USER, registrationKey(b), 0);
      deleteTree(HKEY_CURRENT_USER, policyKey(b), 0);
      deleteTree(HKEY_LOCAL_MACHINE, registrationKey(b), KEY_WOW64_64KEY);
      deleteTree(HKEY_LOCAL_MACHINE, registrationKey(b), KEY_WOW64_32KEY);
      deleteTree(HKEY_LOCAL_MACHINE, policyKey(b), KEY_WOW64_64KEY);
    }
  }
  // Opens the key, or creates it together with missing parents. The caller owns the handle and
  // closes it. A failure is recorded against the test and gives back a null handle.
  static HKEY create(HKEY root, const std::string& subkey, REGSAM view) {
    HKEY key = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(root, wide(subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view,
                                nullptr, &key, nullptr),
              0)
        << subkey;
    return key;
  }
  static void setString(HKEY root, const std::string& subkey, REGSAM view, const wchar_t* name,
                        const std::string& value) {
    const HKEY key = create(root, subkey, view);
    // The size given for a REG_SZ value is in bytes and includes the terminating NUL: "*" is
    // stored as (1 + 1) * 2 = 4 bytes. The wide string has to live until the call is done.
    const std::wstring data = wide(value);
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  static void setDword(HKEY root, const std::string& subkey, const wchar_t* name, DWORD value) {
    // Fixed to the 64-bit view, the same one in which clean() removes the policies.
    const HKEY key = create(root, subkey, KEY_WOW64_64KEY);
    ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    ::RegCloseKey(key);
  }

  // The registration manifest the browsers read, naming `path` (JSON
  // escaped here) and allowing `origin`.
  void writeRegistration(const std::string& path, const std::string& origin) const {
    std::string escaped;
    // Each backslash is doubled, so C:\bin becomes C:\\bin in the file. No other character is
    // escaped; quotes, the other risk in a JSON string, cannot occur in a Windows file name.
    for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // Opening the stream empties an existing manifest, so a second call replaces the first. It
    // also brings back a file that a test has deleted. The temporary stream closes the file at the
    // end of the statement.
    std::ofstream(manifest_, std::ios::binary)
        << R"({"name":"com.tarvix.host","description":"Tarvix","path":")" << escaped
        << R"(","type":"stdio","allowed_origins":[")" << origin << R"("]})";
  }

  std::string client() const { return dir_.path() + "\\bin\\tarvix-client.exe"; }
  // Takes its own copy of the arguments so that "check" can be put in front: {"--json"} runs as
  // "check --json".
  ClientRun check(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "check");
    return runClient(client(), extra, dir_.path());
  }

  // The verdict and text of one check in the lines for people; "" when the
  // check is not printed.
  static std::string line(const std::string& out, const std::string& id) {
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string l = out.substr(start, end - start);
      // The id begins at column 6, after the padded verdict: "pass  identity ..." is found for
      // "identity". The space added to the id keeps a longer id with the same beginning from
      // matching, and the length test comes first because compare throws for a position past the
      // end.
      if (l.size() > 6 && l.compare(6, id.size() + 1, id + " ") == 0) return l;
      start = end + 1;
    }
    return "";
  }
  static std::string verdict(const std::string& out, const std::string& id) {
    const std::string l = line(out, id);
    // The verdict is the text before the first space. For a check that is not printed, the empty
    // line gives an empty verdict, which matches none of the expected ones and so fails the
    // comparison.
    return l.substr(0, l.find(' '));
  }

  HostDir dir_;
  // Set in the constructor and stored in the registration, so a test that rewrites the manifest
  // does not need to touch the registry.
  std::string manifest_;
};

TEST_F(WindowsClientCheck, AGoodInstallationPassesEveryCheck) {
  const ClientRun r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The fixture registers the host for Chrome and per user only. These are the checks that apply
  // to that, together with those of the installation itself.
  for (const char* id : {"install", "host.starts", "registration.chrome.user", "policy.chrome",
                         "registered", "identity", "trust-store"}) {
    EXPECT_EQ(verdict(r.out, id), "pass") << id << "\n" << r.out;
  }
  // The other browsers, the machine-wide registration and the helper have nothing to look at here.
  // Their verdict is "skip", and the exit status above shows that a skip does not count as a
  // failure.
  for (const char* id : {"registration.chrome.system", "registration.edge.user",
                         "registration.chromium.system", "policy.edge", "pac-helper"}) {
    EXPECT_EQ(verdict(r.out, id), "skip") << id << "\n" << r.out;
  }
  EXPECT_NE(line(r.out, "registration.chrome.user").find(manifest_), std::string::npos) << r.out;
  EXPECT_NE(line(r.out, "registered").find("allowed for Chrome"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("check: no check failed\n"), std::string::npos) << r.out;

  const ClientRun j = check({"--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  // Tested as a prefix, which pins the order of the first members and puts the install check at
  // the head of the list.
  EXPECT_EQ(j.out.rfind(R"({"ok":true,"checks":[{"id":"install","verdict":"pass","text":")", 0), 0u)
      << j.out;
  EXPECT_NE(j.out.find(R"({"id":"registration.chrome.user","verdict":"pass")"), std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find(R"({"id":"pac-helper","verdict":"skip","text":"not used on Windows)"),
            std::string::npos)
      << j.out;
}

// Each fault the check looks for, made on top of the good installation: the
// check that names it, its verdict, a part of its text, and the exit status.
TEST_F(WindowsClientCheck, EachFaultIsNamedByItsCheck) {
  struct Case {
    const char* name;
    // Makes the fault. The lambdas refer to `chrome` and to the fixture by reference, which holds
    // because they run inside this function.
    std::function<void()> make;
    const char* id;
    const char* verdict;
    const char* text;
    int status;
  };
  const std::string chrome = "Google\\Chrome";
  // Most cases expect a failure and status 1, but some describe unusual settings that still work
  // and expect "pass" and 0. Those guard against a check that complains too readily.
  const std::vector<Case> cases = {
      {"no registration anywhere",
       [&] { deleteTree(HKEY_CURRENT_USER, registrationKey(chrome), 0); }, "registered", "fail",
       "no browser has a usable registration", 1},
      {"the registration names a manifest that is not there", [&] { fs::remove(this->manifest_); },
       "registration.chrome.user", "fail", "cannot read", 1},
      {"the manifest names another copy of the host",
       [&] {
         // The copy has the same content but lies elsewhere, so the failure shows that the file's
         // place counts and not what is in it.
         const std::string other = this->dir_.dataDir() + "\\tarvix-host.exe";
         fs::copy_file(this->dir_.executable(), other);
         this->writeRegistration(other, kCaller);
       },
       "registration.chrome.user", "fail", "is not this installation's", 1},
      {"the manifest names a host that is not there",
       [&] { this->writeRegistration(this->dir_.binDir() + "\\missing.exe", kCaller); },
       "registration.chrome.user", "fail", "is missing or cannot be run", 1},
      {"the manifest names this host in other letters' case (the same file)",
       [&] {
         std::string upper = this->dir_.executable();
         // The cast to unsigned char is needed because toupper has no defined result for negative
         // values, which a plain char can have for non-ASCII letters in the path.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         this->writeRegistration(upper, kCaller);
       },
       "registration.chrome.user", "pass", "names", 0},
      {"the manifest allows other origins",
       [&] { this->writeRegistration(this->dir_.executable(), "chrome-extension://other/"); },
       "registration.chrome.user", "fail", "differ from native-host.json's", 1},
      {"a blocklist policy names every host",
       [&] {
         // List policies are keys whose entries are values named by number, so "1" is the first
         // entry of the list.
         setString(HKEY_CURRENT_USER, policyKey(chrome) + "\\NativeMessagingBlocklist", 0, L"1",
                   "*");
       },
       "policy.chrome", "fail", "NativeMessagingBlocklist lists \"*\"", 1},
      {"an allowlist lets the host through a blocklist of every host",
       [&] {
         // Written under the key's Blacklist name, while the user's case above uses Blocklist.
         // Each must be honoured, and the allowlist entry for this host outweighs the "*".
         setString(HKEY_LOCAL_MACHINE, policyKey(chrome) + "\\NativeMessagingBlacklist",
                   KEY_WOW64_64KEY, L"1", "*");
         setString(HKEY_LOCAL_MACHINE, policyKey(chrome) + "\\NativeMessagingAllowlist",
                   KEY_WOW64_64KEY, L"1", "com.tarvix.host");
       },
       "policy.chrome", "pass", "NativeMessagingAllowlist", 0},
      {"per-user hosts switched off, registered only per user",
       [&] {
         // The host is registered only under the current user, so switching such registrations off
         // leaves Chrome with none.
         setDword(HKEY_LOCAL_MACHINE, policyKey(chrome), L"NativeMessagingUserLevelHosts", 0);
       },
       "policy.chrome", "fail", "ignores per-user registrations", 1},
      {"per-user hosts switched off, registered system-wide in the 32-bit view too",
       [&] {
         // The same policy as before, now with a machine-wide registration that exists in the
         // 32-bit view alone. The pass shows that this view is looked at too.
         setDword(HKEY_LOCAL_MACHINE, policyKey(chrome), L"NativeMessagingUserLevelHosts", 0);
         setString(HKEY_LOCAL_MACHINE, registrationKey(chrome), KEY_WOW64_32KEY, L"",
                   this->manifest_);
       },
       "policy.chrome", "pass", "the system-wide one is used", 0},
      {"no installation identity",
       [&] { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tarvix"); }, "identity", "fail",
       "no installation identity", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the good installation back before each case, so faults do not add up. clean() removes
    // keys and not files; writing the manifest again undoes a case that deleted or changed it.
    clean();
    writeRegistration(dir_.executable(), kCaller);
    setString(HKEY_CURRENT_USER, registrationKey(chrome), 0, L"", manifest_);
    // Usually the identity already exists here, and the command has to end with 0 then as well.
    const RunResult made = runHost(dir_.executable(), {"--initialize-device-id"}, {}, "");
    ASSERT_EQ(made.status, 0) << made.stderrText;
    c.make();
    const ClientRun r = check();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string l = line(r.out, c.id);
    // Only the named check's verdict and text are compared. The exit status covers the rest: in
    // the cases that expect 0, no other check may fail either.
    EXPECT_EQ(verdict(r.out, c.id), c.verdict) << r.out;
    EXPECT_NE(l.find(c.text), std::string::npos) << r.out;
  }
}

TEST_F(WindowsClientCheck, RootIsRefusedAndHelpIsPrinted) {
  const ClientRun root = check({"--root", "C:\\image"});
  // Status 2 stands for arguments that are refused, apart from the 1 of a failed check.
  EXPECT_EQ(root.status, 2);
  EXPECT_NE(root.err.find("--root does not apply on Windows"), std::string::npos) << root.err;
  const ClientRun help = check({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tarvix-client check", 0), 0u) << help.out;
}

// route on Windows: the host's route resolution with WinHTTP, against the
// PAC script server that the test command runs and the user's settings
// written where WinHTTP reads them.
// The "WinHTTP:" lines with the failing call only: WinHTTP's message texts
// differ between systems (Wine has none).
std::string withWinHttpCallOnly(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    // The prefix is 14 characters long, so the search for a colon starts behind the one in
    // "WinHTTP:". A line "  WinHTTP:    WinHttpGetProxyForUrl: some text" is cut to "  WinHTTP:
    // WinHttpGetProxyForUrl", and the line feed that went with the text is put back.
    if (line.rfind("  WinHTTP:    ", 0) == 0) line = line.substr(0, line.find(':', 14)) + "\n";
    out += line;
    start = end;
  }
  return out;
}

// Takes over run() and the copied client, and adds a script server for each test. The route
// command is given its settings by argument or from the user's registry, so these tests need none
// of the TLS servers.
class WindowsClientRoute : public WindowsClientProcess {
 protected:
  // SetUp runs after the members are built, so server_ has had its chance to start. Skipping here
  // keeps the test's body from running at all.
  void SetUp() override {
    if (!server_.started()) {
      GTEST_SKIP() << "no PAC script server: TARVIX_TEST_PAC_PORT and TARVIX_TEST_PAC_ROOT are "
                      "not set (scripts/test.sh starts one for the Wine run)";
    }
  }
  static std::string script(const std::string& body) {
    return "function FindProxyForURL(url, host) {\n" + body + "\n}\n";
  }
  static constexpr const char* kWinHttpNote =
      "  evaluated by WinHTTP (WinHttpGetProxyForUrl), which downloads and runs the script "
      "itself: its alert texts and dnsResolve answers are not available\n";
  // The lines the client prints for a script it downloaded: its size and its
  // SHA-256 in lower-case hex (fingerprint's digits without the colons).
  static std::string downloaded(const std::string& body) {
    // Uses the digest of the served text, so a match shows that the client downloaded exactly
    // those bytes. The 95 characters of the fingerprint shrink to 64 digits.
    std::string hex;
    for (char c : fingerprint(body)) {
      if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "  size:       " + std::to_string(body.size()) +
           " bytes (this tool's own download)\n  SHA-256:    " + hex + "\n";
  }
  static constexpr const char* kUnavailable =
      "              (the host answers a probe on this route with native_route_unavailable)\n";
  PacServer server_;
};

TEST_F(WindowsClientRoute, PacScriptsAnswerAsTheHostWouldTakeThem) {
  // The script offers DIRECT as a second choice, yet the expected answer names the proxy alone,
  // and the run succeeds although direct connections are not allowed.
  const std::string proxyScript = script(R"(return "PROXY 127.0.0.1:3128; DIRECT";)");
  const std::string directScript = script(R"(return "DIRECT";)");
  server_.put("proxy.pac", proxyScript);
  server_.put("direct.pac", directScript);
  const std::string proxyPac = server_.url("proxy.pac");
  const std::string directPac = server_.url("direct.pac");
  const std::string origin =
      "origin:       https://a.example (a PAC script is asked for https://a.example/, host "
      "\"a.example\")\n";
  // The last two cases ask the same script and differ only in --allow-direct: the answer is DIRECT
  // both times, but without the option there is no usable route and the status is 1.
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
  } kCases[] = {
      {"a proxy",
       {"route", "https://a.example", "--pac", proxyPac},
       0,
       origin + "policy:       mode pac, PAC URL \"" + proxyPac +
           "\", direct connections not allowed\nevaluated by: WinHTTP in this process, as the "
           "host does\nPAC script:   " +
           proxyPac + "\n" + downloaded(proxyScript) + "  asked for:  https://a.example/\n" +
           kWinHttpNote +
           "  answer:     proxy \"127.0.0.1:3128\" (access type 3)\nroute:        proxy "
           "http://127.0.0.1:3128\n"},
      {"direct, allowed",
       {"route", "https://a.example", "--pac", directPac, "--allow-direct"},
       0,
       origin + "policy:       mode pac, PAC URL \"" + directPac +
           "\", direct connections allowed\nevaluated by: WinHTTP in this process, as the host "
           "does\nPAC script:   " +
           directPac + "\n" + downloaded(directScript) + "  asked for:  https://a.example/\n" +
           kWinHttpNote +
           "  answer:     DIRECT (access type 1)\nroute:        DIRECT (a direct connection)\n"},
      {"direct, not allowed",
       {"route", "https://a.example", "--pac", directPac},
       1,
       origin + "policy:       mode pac, PAC URL \"" + directPac +
           "\", direct connections not allowed\nevaluated by: WinHTTP in this process, as the "
           "host does\nPAC script:   " +
           directPac + "\n" + downloaded(directScript) + "  asked for:  https://a.example/\n" +
           kWinHttpNote +
           "  answer:     DIRECT (access type 1)\nroute:        none: resolves to a direct "
           "connection, which this policy does not allow (\"direct probing is disabled\"; "
           "--allow-direct allows it)\n" +
           kUnavailable},
  };
  for (const auto& c : kCases) {
    const ClientRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
  }
}

TEST_F(WindowsClientRoute, AScriptThatCannotBeDownloadedGivesWinHttpsCode) {
  // Nothing is put on the server under this name, so it answers with 404.
  const std::string missing = server_.url("missing.pac");
  // Direct connections are allowed here, so the failure shows that a script that cannot be
  // downloaded does not lead to a direct connection instead.
  const ClientRun r = run({"route", "https://a.example", "--pac", missing, "--allow-direct"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Ends with the name of the failing call, because the message that WinHTTP may add after it is
  // not the same on each system.
  const std::string head =
      "PAC script:   " + missing +
      "\n  this tool's own download: HTTP 404\n  asked for:  https://a.example/\n" + kWinHttpNote +
      "  failed:     12167 (the script could not be downloaded)\n"
      "  WinHTTP:    WinHttpGetProxyForUrl";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
  const std::string tail =
      std::string(
          "route:        none: PAC evaluation failed with 12167 (the script could not be "
          "downloaded)\n") +
      kUnavailable;
  // Guards the subtraction below: with a shorter output the unsigned difference would wrap around
  // and substr would throw.
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  // Compared with the end of the output, so the reason and the note about the host have to be the
  // last lines.
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

TEST_F(WindowsClientRoute, SystemModeExplainsTheCurrentUsersRecord) {
  // The proxy's name exists only in the script's answer. Finding it in the route shows that the
  // script was evaluated and that the static proxy "p:1" was passed over.
  const std::string sysScript = script(R"(return "PROXY from-pac:1";)");
  server_.put("sys.pac", sysScript);
  const std::string pac = server_.url("sys.pac");
  // Builds the printed record from its four values; a setting that is not there has to be given as
  // "(none)", as the client prints it.
  auto settingsLines = [](const char* detect, const std::string& pacUrl, const char* proxy,
                          const char* bypass) {
    return std::string(
               "settings:     WinHTTP current-user record (WinHttpGetIEProxyConfigForCurrentUser; "
               "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings)\n"
               "  auto-detect:         ") +
           detect + "\n  auto-config URL:     " + pacUrl + "\n  proxy:               " + proxy +
           "\n  bypass list:         " + bypass + "\n";
  };
  const std::string policyDirect =
      "policy:       mode system, direct connections allowed\nevaluated by: WinHTTP in this "
      "process, as the host does\n";
  const std::string policyNoDirect =
      "policy:       mode system, direct connections not allowed\nevaluated by: WinHTTP in this "
      "process, as the host does\n";
  const struct {
    const char* label;
    // In order: automatic detection, auto-config URL, proxy and bypass list. The cases follow the
    // order of decision: detection and the URL come before the static settings, the bypass rules
    // before the proxy, and an empty record means a direct connection.
    UserProxySettings::Settings settings;
    const char* origin;
    bool allowDirect;
    int status;
    std::string out;
  } kCases[] = {
      {"bypassed by the first rule",
       {false, "", "p:1", "*.corp;<local>"},
       "https://www.corp",
       true,
       0,
       "origin:       https://www.corp (a PAC script is asked for https://www.corp/, host "
       "\"www.corp\")\n" +
           policyDirect + settingsLines("off", "(none)", "p:1", "*.corp;<local>") +
           "bypass rules against \"www.corp\":\n"
           "  *.corp                   matches: the host is bypassed, a direct connection\n"
           "  <local>                  not reached\n"
           "route:        DIRECT (a direct connection)\n"},
      {"no rule matches: the proxy",
       {false, "", "p:1", "*.corp"},
       "https://Www.Other",
       false,
       0,
       "origin:       https://Www.Other (a PAC script is asked for https://Www.Other/, host "
       "\"Www.Other\")\n" +
           policyNoDirect + settingsLines("off", "(none)", "p:1", "*.corp") +
           "bypass rules against \"www.other\":\n"
           "  *.corp                   no match\n"
           "  no rule matched\n"
           "proxy list:   \"p:1\"\n"
           "route:        proxy http://p:1\n"},
      {"nothing set, direct not allowed",
       {},
       "https://a.example",
       false,
       1,
       "origin:       https://a.example (a PAC script is asked for https://a.example/, host "
       "\"a.example\")\n" +
           policyNoDirect + settingsLines("off", "(none)", "(none)", "(none)") +
           "proxy list:   empty, so a direct connection\n"
           "route:        none: resolves to a direct connection, which this policy does not "
           "allow (\"direct probing is disabled\"; --allow-direct allows it)\n" +
           kUnavailable},
      {"detection finds nothing: the static settings, bypassed",
       {true, "", "p:1", "*.corp"},
       "https://x.corp",
       true,
       0,
       "origin:       https://x.corp (a PAC script is asked for https://x.corp/, host "
       "\"x.corp\")\n" +
           policyDirect + settingsLines("on", "(none)", "p:1", "*.corp") +
           "decided by:   automatic detection\n"
           "automatic detection (WinHTTP, DHCP and DNS) for https://x.corp/\n" +
           kWinHttpNote +
           "  failed:     12180 (automatic detection found no script)\n"
           "  WinHTTP:    WinHttpGetProxyForUrl\n"
           "automatic detection found no script: the static settings apply\n"
           "bypass rules against \"x.corp\":\n"
           "  *.corp                   matches: the host is bypassed, a direct connection\n"
           "route:        DIRECT (a direct connection)\n"},
      {"the auto-config URL decides",
       {false, pac, "p:1", ""},
       "https://a.example",
       false,
       0,
       "origin:       https://a.example (a PAC script is asked for https://a.example/, host "
       "\"a.example\")\n" +
           policyNoDirect + settingsLines("off", pac, "p:1", "(none)") +
           "decided by:   the auto-config URL (no fallback to the rest)\nPAC script:   " + pac +
           "\n" + downloaded(sysScript) + "  asked for:  https://a.example/\n" + kWinHttpNote +
           "  answer:     proxy \"from-pac:1\" (access type 3)\n"
           "route:        proxy http://from-pac:1\n"},
  };
  for (const auto& c : kCases) {
    // The settings object lives for one round of the loop, so it outlasts the client's run that
    // reads the settings it wrote.
    UserProxySettings settings(c.settings);
    ASSERT_TRUE(settings.ok()) << c.label << ": " << settings.error();
    std::vector<std::string> args = {"route", c.origin, "--route", "system"};
    if (c.allowDirect) args.push_back("--allow-direct");
    const ClientRun r = run(args);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
    // Only the case with automatic detection prints a "WinHTTP:" line; for the others the filter
    // changes nothing.
    EXPECT_EQ(withWinHttpCallOnly(r.out), c.out) << c.label;
  }
}

}  // namespace
}  // namespace tarvix::e2e
