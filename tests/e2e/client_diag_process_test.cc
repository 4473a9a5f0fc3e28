// tarvix-client route and check run as processes: route against PAC scripts
// served on loopback and against the user's settings from the environment and
// from GSettings (keyfile backend), check against an installation made in a
// temporary folder, good and with each fault it looks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "e2e/harness/host_harness.h"
#include "e2e/harness/pac_server.h"
#include "json/reader.h"
#include "peers/pki.h"
#include "peers/process.h"

namespace tarvix::e2e {
namespace {

namespace fs = std::filesystem;

// TARVIX_CLIENT_BINARY wins when it is set and not empty; an empty value counts as unset.
// Otherwise the path is worked out from the host's folder: a host at /b/tarvix-host gives
// /b/src/client/tarvix-client.
std::string clientBinary() {
  const char* path = std::getenv("TARVIX_CLIENT_BINARY");
  if (path != nullptr && path[0] != '\0') return path;
  return fs::path(hostBinary()).parent_path().string() + "/src/client/tarvix-client";
}

// What one run of the client left behind. status is the exit code, or 128 plus the signal number
// when a signal ended the process (SIGSEGV, 11, gives 139). It stays -1 when the process could not
// be started, and is -2 after the time limit.
struct ClientRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the client to its end with a minimal environment plus `env`; one that
// has not ended within two minutes is killed and reported with status -2.
ClientRun runClient(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  // Both streams go to files rather than pipes. The loop below only polls for the end of the
  // process and drains nothing, so a client with much to print would block on a full pipe until
  // the time limit.
  TempDir scratch;
  const std::string outPath = scratch.path() + "/out";
  const std::string errPath = scratch.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const std::string executable = clientBinary();
  // Kept as a named object because posix_spawn below takes its argv() and envp() from it.
  ChildCommand command(executable, args, env);
  pid_t pid = -1;
  ClientRun run;
  const int rc =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, command.argv(), command.envp());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number. When that is not 0 there is no child to wait for, so the
  // run goes back with status -1 and no output.
  if (rc != 0) return run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop looks every 10 ms and
  // can still enforce the deadline. After the kill, the second waitpid blocks until the child is
  // reaped and leaves no zombie.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.status = -2;
      break;
    }
    ::usleep(10000);
  }
  // A run killed at the deadline keeps its -2. Without this test the SIGKILL would turn it into
  // 128 + 9 = 137, which looks like a client killed by somebody else.
  if (run.status != -2) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Read only once the process has ended. This also happens after a timeout, so the failure
  // messages of the tests can show how far the client got.
  run.out = peers::readFile(outPath);
  run.err = peers::readFile(errPath);
  return run;
}

// Lower-case hex, two digits a byte, so 64 characters for SHA-256's 32 bytes. The tests compare it
// with the hash the client prints for a served script.
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    // The padding to two digits matters: byte 0x0a must become "0a", not "a". The buffer holds the
    // two digits and the NUL.
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A line of the bypass rules' evaluation as route prints it.
std::string ruleLine(const std::string& rule, const std::string& verdict) {
  // Pads the rule to 24 columns and adds one space: "localhost" has 9 characters and gets 15 + 1
  // spaces. A rule of 24 characters or more gets the single space only. The size is compared first
  // because 24 minus a larger size_t would wrap round to a huge count.
  return "  " + rule + std::string(rule.size() < 24 ? 24 - rule.size() : 0, ' ') + " " + verdict;
}

// ---------------------------------------------------------------------------
// route

class RouteCommand : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to ask a server
  // that never started.
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // Puts the subcommand in front of args and the common options behind them, so args starts with
  // the origin. A test that names its own host, or that checks how options are parsed, calls
  // runClient directly instead.
  ClientRun route(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "route");
    args.push_back("--host");
    args.push_back(hostBinary());
    // The probe's largest budget: a loaded machine still answers within it.
    args.push_back("--timeout");
    args.push_back("15000");
    return runClient(args, env);
  }

  PacServer server_;
};

// A served script's source, size and hash, what it called on the way, its
// answer and the proxy the host's rules make of it.
TEST_F(RouteCommand, ExplainsAServedScript) {
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  alert('looking up ' + host);\n"
      "  var ip = dnsResolve('localhost');\n"
      "  alert('me: ' + myIpAddress());\n"
      "  return isInNet(ip, '127.0.0.0', '255.0.0.0') ? 'PROXY p.example:3128; DIRECT' : "
      "'DIRECT';\n"
      "}\n";
  server_.put("p.pac", script);
  const ClientRun run = route({"https://Intranet.example:8443", "--pac", server_.url("p.pac")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The texts for myIpAddress stop before the address, which differs between machines; those
  // ending in a newline also pin down the end of the line. The literals are wrapped in std::string
  // because all elements of a braced list in a range-for must have one type.
  for (const std::string& want : {
           "PAC script:   " + server_.url("p.pac") + "\n",
           "  size:       " + std::to_string(script.size()) + " bytes\n",
           "  SHA-256:    " + sha256Hex(script) + "\n",
           std::string("  alert:      \"looking up Intranet.example\"\n"),
           std::string("  called:     dnsResolve(\"localhost\") = 127.0.0.1\n"),
           std::string("  called:     myIpAddress() = "),
           std::string("  alert:      \"me: "),
           std::string("  answer:     \"PROXY p.example:3128; DIRECT\"\n"),
           std::string("route:        proxy http://p.example:3128\n"),
       }) {
    EXPECT_TRUE(contains(run.out, want)) << want << "\n---\n" << run.out;
  }
  // The script was asked for the origin as the host asks for it.
  EXPECT_TRUE(contains(run.out, "https://Intranet.example:8443/")) << run.out;

  // A script that alerts without end: what is kept is bounded and the rest
  // counted.
  server_.put("chatty.pac",
              "function FindProxyForURL(u, h) {\n"
              "  for (var i = 0; i < 100; i++) alert(new Array(2000).join('x') + i);\n"
              "  return 'PROXY p:1';\n"
              "}\n");
  // The script returns a proxy after its 100 alerts, so status 0 shows that running over the limit
  // of kept alerts does not spoil the answer.
  const ClientRun chatty = route({"https://a.example", "--pac", server_.url("chatty.pac")});
  EXPECT_EQ(chatty.status, 0) << chatty.out << chatty.err;
  size_t alerts = 0;
  // Stepping at past each hit keeps find from returning the same one for ever. Of the 100 alerts
  // 64 are printed, and the other 36 are the number in the message checked below.
  for (size_t at = 0; (at = chatty.out.find("  alert:", at)) != std::string::npos; ++at) ++alerts;
  EXPECT_EQ(alerts, 64u) << chatty.out.substr(0, 2000);
  EXPECT_TRUE(contains(chatty.out, "(36 more alerts and calls not kept)")) << chatty.out.size();
  // Shows that the kept texts are cut as well. Each alert is 1999 times x and a number, so 64 of
  // them in full would need over 127,000 characters, while the limit here is 64 * 600 + 4096 =
  // 42,496.
  EXPECT_LT(chatty.out.size(), 64u * 600 + 4096);
}

// Each way a PAC evaluation fails: its code, the helper's message, and the
// plain reason.
TEST_F(RouteCommand, NamesEachPacFailure) {
  // The first two scripts download well and fail at different stages: let.pac is refused before it
  // runs, while throws.pac is accepted and fails on an undefined name when FindProxyForURL is
  // called. The cases below expect the output to tell them apart.
  server_.put("let.pac", "function FindProxyForURL(u, h) { let p = 'PROXY p:1'; return p; }\n");
  server_.put("throws.pac", "function FindProxyForURL(u, h) { return undefinedThing.x; }\n");
  server_.put("direct.pac",
              "function FindProxyForURL(u, h) { alert('direct'); return 'DIRECT'; }\n");
  // An empty folder. The case "missing helper" names a host inside it, and the expected message
  // shows that tarvix-pac is looked for beside the host that was named. The script of that case is
  // a good one, so only the helper can be to blame.
  TempDir noHelper;
  // wantNot holds what would mislead: a hash for a script that never arrived, or a syntax
  // complaint about a script that failed only while running. Failed downloads are expected to give
  // 12167, and failures of the script or of the helper 12166.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
    std::vector<std::string> wantNot;
  } cases[] = {
      {"404",
       {"--pac", server_.url("missing.pac")},
       {"failed with 12167 (the script could not be downloaded)", "  not downloaded",
        "returned error: 404"},
       {"SHA-256"}},
      {"syntax the engine refuses",
       {"--pac", server_.url("let.pac")},
       {"failed with 12166", "SyntaxError", "refused the script's syntax", "SHA-256:"},
       {}},
      {"script that fails as it runs",
       {"--pac", server_.url("throws.pac")},
       {"failed with 12166", "FindProxyForURL failed: ReferenceError"},
       {"refused the script's syntax"}},
      {"unreachable script server",
       {"--pac", "http://127.0.0.1:1/p.pac"},
       {"failed with 12167", "Failed to connect to 127.0.0.1 port 1"},
       {}},
      {"missing helper",
       {"--pac", server_.url("direct.pac"), "--host", noHelper.path() + "/tarvix-host"},
       {"failed with 12166", "no answer from the PAC helper",
        noHelper.path() + "/tarvix-pac: No such file or directory"},
       {}},
      {"direct answer, direct not allowed",
       {"--pac", server_.url("direct.pac")},
       {"  alert:      \"direct\"", "  answer:     \"DIRECT\"",
        "resolves to a direct connection, which this policy does not allow"},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"route", "https://a.example", "--timeout", "15000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The case with a missing helper brings its own --host. The built host is added to the others
    // only, so the option is given once in each run.
    if (std::find(c.args.begin(), c.args.end(), "--host") == c.args.end()) {
      args.push_back("--host");
      args.push_back(hostBinary());
    }
    const ClientRun run = runClient(args, {});
    // Status 1 means the arguments were understood but no route came out; wrong arguments give 2,
    // as RefusesBadArgumentsByName shows. Each of these failures must also carry the code
    // native_route_unavailable.
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "native_route_unavailable")) << c.name;
    for (const std::string& w : c.want) {
      EXPECT_TRUE(contains(run.out, w)) << c.name << ": " << w << "\n---\n" << run.out;
    }
    for (const std::string& w : c.wantNot) {
      EXPECT_FALSE(contains(run.out, w)) << c.name << ": " << w << "\n---\n" << run.out;
    }
  }
  // The same direct answer is a route when the policy allows it.
  const ClientRun allowed =
      route({"https://a.example", "--pac", server_.url("direct.pac"), "--allow-direct"});
  // Only --allow-direct differs from the last case above, and it alone turns status 1 into 0.
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_TRUE(contains(allowed.out, "route:        DIRECT")) << allowed.out;
}

// Mode system from the environment: the variables read, the bypass rules
// after translation, the rule that decided, and the route.
TEST_F(RouteCommand, SystemSettingsFromTheEnvironment) {
  // The three kinds of entry are translated differently: localhost becomes localhost;*.localhost,
  // the leading dot of .corp.example becomes *., and ::1 adds nothing. The newline wanted straight
  // after *.corp.example proves that last point.
  const std::map<std::string, std::string> env = {{"https_proxy", "http://127.0.0.1:3128"},
                                                  {"no_proxy", "localhost,.corp.example,::1"}};
  const ClientRun bypassed = route({"https://www.corp.example"}, env);
  EXPECT_EQ(bypassed.status, 1) << bypassed.out << bypassed.err;
  for (const std::string& want : std::vector<std::string>{
           "settings:     environment (XDG_CURRENT_DESKTOP is not set)",
           "  https_proxy=      \"http://127.0.0.1:3128\"",
           "  no_proxy=         \"localhost,.corp.example,::1\"",
           "  bypass list:         localhost;*.localhost;*.corp.example\n",
           ruleLine("localhost", "no match"),
           ruleLine("*.corp.example", "matches"),
           "resolves to a direct connection, which this policy does not allow",
       }) {
    EXPECT_TRUE(contains(bypassed.out, want)) << want << "\n---\n" << bypassed.out;
  }
  // The same settings with an origin outside the list: no rule matches, so the proxy from
  // https_proxy is used.
  const ClientRun proxied = route({"https://www.example.org"}, env);
  EXPECT_EQ(proxied.status, 0) << proxied.out << proxied.err;
  EXPECT_TRUE(contains(proxied.out, "  no rule matched")) << proxied.out;
  EXPECT_TRUE(contains(proxied.out, "route:        proxy http://127.0.0.1:3128\n")) << proxied.out;

  // An unsupported rule stops the evaluation, and the rest is not reached.
  const ClientRun unsupported = route({"https://10.1.2.3", "--allow-direct"},
                                      {{"https_proxy", "p:1"}, {"no_proxy", "10.*,x"}});
  // Status 1 despite --allow-direct and a configured proxy: a rule that cannot be judged leads to
  // neither a direct connection nor the proxy.
  EXPECT_EQ(unsupported.status, 1) << unsupported.out;
  EXPECT_TRUE(contains(unsupported.out, ruleLine("10.*", "unsupported rule"))) << unsupported.out;
  EXPECT_TRUE(contains(unsupported.out, ruleLine("x", "not reached"))) << unsupported.out;
  EXPECT_TRUE(contains(unsupported.out, "route:        none: unsupported system bypass rule"))
      << unsupported.out;
}

// Mode system from GNOME's settings (GSettings, keyfile backend): the keys
// read, their translation, the rule that matched; a PAC URL there decides.
TEST_F(RouteCommand, SystemSettingsFromGnome) {
  // XDG_CONFIG_HOME and HOME both point here, so the keyfile backend reads the file written below
  // and not the settings of whoever runs the tests. XDG_CURRENT_DESKTOP is a list separated by
  // colons, and GNOME is deliberately not its first entry.
  TempDir config;
  const std::map<std::string, std::string> env = {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                                                  {"GSETTINGS_BACKEND", "keyfile"},
                                                  {"XDG_CONFIG_HOME", config.path()},
                                                  {"HOME", config.path()}};
  // The groups follow the path of the settings schema, and values are in GVariant text form, which
  // is why strings carry quotes and the port does not.
  config.write("glib-2.0/settings/keyfile",
               "[system/proxy]\nmode='manual'\n"
               "ignore-hosts=['localhost', '127.0.0.0/8', '::1', '.intra']\n"
               "[system/proxy/https]\nhost='127.0.0.1'\nport=3128\n");
  const ClientRun local = route({"https://127.0.0.1:8443", "--allow-direct"}, env);
  EXPECT_EQ(local.status, 0) << local.out << local.err;
  for (const std::string& want : std::vector<std::string>{
           "settings:     GNOME settings (org.gnome.system.proxy, "
           "XDG_CURRENT_DESKTOP=ubuntu:GNOME)",
           "  mode:             \"manual\"",
           "  https.host:       \"127.0.0.1\"",
           "  https.port:       3128",
           "  ignore-hosts:     [\"localhost\", \"127.0.0.0/8\", \"::1\", \".intra\"]",
           // GNOME's plain names stay as they are; the loopback range becomes both.
           "  bypass list:         localhost;localhost;127.0.0.1;*.intra\n",
           ruleLine("127.0.0.1", "matches"),
           "route:        DIRECT",
       }) {
    EXPECT_TRUE(contains(local.out, want)) << want << "\n---\n" << local.out;
  }
  // No rule covers a.example, so the separate host and port keys must come together as one proxy
  // address.
  const ClientRun away = route({"https://a.example"}, env);
  EXPECT_EQ(away.status, 0) << away.out << away.err;
  EXPECT_TRUE(contains(away.out, "route:        proxy http://127.0.0.1:3128\n")) << away.out;

  // The proxy name occurs nowhere in the manual settings above, so seeing it in the route proves
  // that the script decided.
  server_.put("gnome.pac", "function FindProxyForURL(u, h) { return 'PROXY from-gnome:8080'; }\n");
  config.write("glib-2.0/settings/keyfile",
               "[system/proxy]\nmode='auto'\nautoconfig-url='" + server_.url("gnome.pac") + "'\n");
  // Each run is a new process, so this one reads the rewritten keyfile with no need to announce
  // the change.
  const ClientRun pac = route({"https://a.example"}, env);
  EXPECT_EQ(pac.status, 0) << pac.out << pac.err;
  EXPECT_TRUE(contains(pac.out, "decided by:   the PAC script of the settings")) << pac.out;
  EXPECT_TRUE(contains(pac.out, "PAC script:   " + server_.url("gnome.pac"))) << pac.out;
  EXPECT_TRUE(contains(pac.out, "route:        proxy http://from-gnome:8080\n")) << pac.out;
}

// Wrong usage gives status 2 and a message on stderr that names the argument. These runs go
// through runClient because route() appends options: after a bare --pac, the added --host could be
// taken for its value.
TEST(RouteCommandUsage, RefusesBadArgumentsByName) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"route"}, "an origin is needed"},
      {{"route", "http://a.example"}, "origin \"http://a.example\": expected an HTTPS origin"},
      {{"route", "https://a.example", "--route", "socks"}, "--route must be"},
      {{"route", "https://a.example", "--pac"}, "--pac needs a value"},
      {{"route", "https://a.example", "--timeout", "-5"}, "--timeout must be"},
      {{"route", "https://a.example", "--proxy", "http://p:1"}, "--proxy goes with --route fixed"},
      {{"route", "https://a.example", "--frob"}, "unknown option --frob"},
  };
  for (const auto& c : cases) {
    const ClientRun run = runClient(c.args, {});
    EXPECT_EQ(run.status, 2) << c.want << ": " << run.err;
    EXPECT_TRUE(contains(run.err, c.want)) << c.want << ": " << run.err;
  }
  // Help that was asked for is a success: it goes to stdout with status 0, unlike the messages
  // above.
  const ClientRun help = runClient({"route", "--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "usage: tarvix-client route ORIGIN")) << help.out;
}

// ---------------------------------------------------------------------------
// check

constexpr const char* kExtension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// An installation per user in a temporary folder, laid out as the install
// script lays it out: the programs and native-host.json in lib/tarvix, the
// three browsers' registrations under the user's configuration folder, and
// an identity in a registry root of its own. System-wide places lie under
// root/.
class Installation {
 public:
  // Builds an installation in which no check fails, so that a test can add one fault and know the
  // cause of a failing check. The programs are copies, which lets a fault delete or replace them
  // without touching the build's own files.
  Installation() {
    fs::create_directories(lib());
    fs::copy_file(hostBinary(), lib() + "/tarvix-host");
    fs::copy_file(TARVIX_PAC_HELPER, lib() + "/tarvix-pac");
    writeFile(lib() + "/native-host.json",
              std::string("{\"name\":\"com.tarvix.host\",\"allowed_origins\":[\"") + kExtension +
                  "\"]}\n");
    // These folder names must match what userRegistration() is given, since the faults find the
    // files through it. Path and origin agree with lib() and native-host.json, which is what the
    // registration checks compare.
    for (const char* b : {"chromium", "google-chrome", "microsoft-edge"}) {
      register_(dir_.path() + "/home/.config/" + b + "/NativeMessagingHosts",
                lib() + "/tarvix-host", kExtension);
    }
    // Left empty: no policies and no system-wide registrations. A test that needs some writes them
    // below root/ itself.
    fs::create_directories(dir_.path() + "/root");
    // The identity as the registry emulation stores it: type 1 (REG_SZ),
    // then 36 UTF-16LE characters and a NUL.
    std::string value("\x01\0\0\0", 4);
    // The characters are ASCII, so each takes its own byte followed by a zero byte: '0' becomes 30
    // 00.
    for (char ch : std::string("0f8e4a2c-1b3d-4c5e-9f60-718293a4b5c6")) {
      value.push_back(ch);
      value.push_back('\0');
    }
    // The closing NUL is two bytes as well, which makes the value 4 + 72 + 2 = 78 bytes long.
    value.append(2, '\0');
    writeFile(registry() + "/SOFTWARE/Tarvix/InstallationId", value);
  }

  std::string lib() const { return dir_.path() + "/home/.local/lib/tarvix"; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string root() const { return dir_.path() + "/root"; }
  std::string registry() const { return dir_.path() + "/registry"; }
  // The path of the file that register_ writes for a browser. To write it anew, the faults pass
  // its parent folder to register_, which adds the file name itself.
  std::string userRegistration(const char* browser) const {
    return home() + "/.config/" + browser + "/NativeMessagingHosts/com.tarvix.host.json";
  }

  // Creates missing parent folders and replaces the content of an existing file. The stream is a
  // temporary that closes at the end of the statement, so the text is written out before a client
  // is started. New files are not executable.
  static void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The trailing underscore is needed because register is a C++ keyword. path and origin go into
  // the JSON unescaped, so they must not contain quotes or backslashes.
  static void register_(const std::string& folder, const std::string& path,
                        const std::string& origin) {
    writeFile(folder + "/com.tarvix.host.json",
              "{\n  \"name\": \"com.tarvix.host\",\n  \"description\": \"Tarvix native host\",\n"
              "  \"path\": \"" +
                  path + "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [\"" + origin +
                  "\"]\n}\n");
  }

  // An empty registryRoot means the installation's own registry, which holds the identity. To run
  // without an identity, pass the path of an empty folder, not an empty string. extra goes behind
  // the common options.
  ClientRun check(std::vector<std::string> extra = {}, std::string registryRoot = {}) const {
    std::vector<std::string> args = {"check", "--host", lib() + "/tarvix-host", "--root", root()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runClient(
        args, {{"HOME", home()},
               {"TARVIX_MACHINE_REGISTRY", registryRoot.empty() ? registry() : registryRoot}});
  }

 private:
  // All the folders above lie below this one, so each Installation is separate and a fault made in
  // one cannot reach the next.
  TempDir dir_;
};

// The verdict of one check in the text output: "pass", "fail", ...; empty
// when the check is not there.
std::string verdictOf(const std::string& out, const std::string& id) {
  // An id may also occur inside the text of another check, so a hit counts only at column 6 of its
  // line, behind four letters of verdict and two spaces: in "pass  identity ..." the id is at 6
  // and "pass" is returned. The space searched for after the id keeps it from matching a longer id
  // that begins the same way.
  size_t at = 0;
  while ((at = out.find(id + " ", at)) != std::string::npos) {
    // On the first line there is no newline before the hit; rfind then returns npos and the line
    // starts at 0.
    const size_t line = out.rfind('\n', at);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    if (at == start + 6) return out.substr(start, 4);
    ++at;
  }
  return "";
}

// Returns the check's line from the two spaces before its id, so without the verdict. A check that
// is not there gives an empty string, in which no expected text is found, so the caller's
// expectation fails.
std::string lineOf(const std::string& out, const std::string& id) {
  const size_t at = out.find("  " + id + " ");
  if (at == std::string::npos) return "";
  const size_t end = out.find('\n', at);
  return out.substr(at, end - at);
}

TEST(CheckCommand, AGoodInstallationPasses) {
  Installation install;
  const ClientRun run = install.check();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* id :
       {"install", "host.starts", "registration.chromium.user", "registration.chrome.user",
        "registration.edge.user", "policy.chromium", "policy.chrome", "policy.edge", "registered",
        "identity", "pac-helper", "trust-store"}) {
    EXPECT_EQ(verdictOf(run.out, id), "pass") << id << "\n" << run.out;
  }
  // root/ holds no system-wide registrations. Their absence is a skip and not a failure, since the
  // per-user ones are enough, and the command still ends with 0.
  for (const char* id :
       {"registration.chromium.system", "registration.chrome.system", "registration.edge.system"}) {
    EXPECT_EQ(verdictOf(run.out, id), "skip") << id << "\n" << run.out;
  }

  // The same as JSON: one document, every check with its verdict.
  const ClientRun json = install.check({"--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> checks;
  // The callbacks get the index of a field in the list of names, not its order in the output: 0 is
  // ok, 1 is checks. Returning false anywhere makes the whole document count as not parsed.
  const bool parsed = json::decodeDocument(json.out, [&](json::Reader& r) {
    return json::decodeRecord(r, {"ok", "checks"}, true, [&](size_t i, json::Reader& fr) {
      if (i == 0) return json::decodeBool(fr, ok);
      if (!fr.beginArray()) return false;
      json::Reader::Iter it;
      // The loop ends at the end of the array and also on malformed input; it.done, returned
      // below, tells the two apart.
      while (fr.nextElement(it)) {
        std::string id, verdict, text;
        if (!json::decodeRecord(
                fr, {"id", "verdict", "text"}, true, [&](size_t j, json::Reader& er) {
                  // Index 0 is id, 1 is verdict and 2 is text. The text is read but not kept.
                  return json::decodeText(er, j == 0 ? id : j == 1 ? verdict : text);
                })) {
          return false;
        }
        checks.emplace_back(id, verdict);
      }
      return it.done;
    });
  });
  ASSERT_TRUE(parsed) << json.out;
  EXPECT_TRUE(ok);
  // The 12 passing and 3 skipped checks from above. Without the count, the loop below would also
  // be content with an empty list.
  EXPECT_EQ(checks.size(), 15u);
  for (const auto& [id, verdict] : checks) {
    EXPECT_TRUE(verdict == "pass" || verdict == "skip") << id << ": " << verdict;
  }
}

// Each fault the doctor looks for, made in a good installation: the check
// that names it fails, and so does the command.
TEST(CheckCommand, FindsEachFault) {
  // fault changes a fresh installation, id names the check that must fail, and want is a part of
  // that check's line. emptyRegistry has a default, so only the case without an identity has to
  // give it.
  const struct {
    const char* name;
    std::function<void(const Installation&)> fault;
    const char* id;
    const char* want;
    bool emptyRegistry = false;
  } cases[] = {
      {"missing registrations",
       [](const Installation& i) {
         // All three must go: with any one of them left, a browser would still have a usable
         // registration and "registered" would pass.
         for (const char* b : {"chromium", "google-chrome", "microsoft-edge"}) {
           fs::remove(i.userRegistration(b));
         }
       },
       "registered", "no browser has a usable registration"},
      {"wrong path",
       [](const Installation& i) {
         // The program exists and can be run, so the only thing wrong is that it is not this
         // installation's host.
         Installation::register_(fs::path(i.userRegistration("google-chrome")).parent_path(),
                                 "/usr/bin/true", kExtension);
       },
       "registration.chrome.user", "is not this installation's"},
      {"path that cannot run",
       [](const Installation& i) {
         // The reverse of the case before: the file belongs to this installation and exists, but
         // is not a program.
         Installation::register_(fs::path(i.userRegistration("chromium")).parent_path(),
                                 i.lib() + "/native-host.json", kExtension);
       },
       "registration.chromium.user", "is missing or cannot be run"},
      {"wrong origins",
       [](const Installation& i) {
         // The path stays right here, so only the comparison of origins can fail the check.
         Installation::register_(fs::path(i.userRegistration("microsoft-edge")).parent_path(),
                                 i.lib() + "/tarvix-host",
                                 "chrome-extension://pppppppppppppppppppppppppppppppp/");
       },
       "registration.edge.user", "differ from native-host.json's"},
      {"blocklist",
       [](const Installation& i) {
         // The pattern * covers all hosts, and no allowlist takes this one out again.
         // PoliciesThatAllowTheHostPass has the same blocklist with such an allowlist.
         Installation::writeFile(i.root() + "/etc/opt/chrome/policies/managed/lockdown.json",
                                 "{\"NativeMessagingBlocklist\": [\"*\"]}");
       },
       "policy.chrome", "blocks com.tarvix.host"},
      {"blacklist, the older name",
       [](const Installation& i) {
         Installation::writeFile(i.root() + "/etc/opt/edge/policies/managed/old.json",
                                 "{\"NativeMessagingBlacklist\": [\"com.tarvix.host\"]}");
       },
       "policy.edge", "(NativeMessagingBlacklist) lists it"},
      {"user-level hosts disallowed",
       [](const Installation& i) {
         // This fails only because there is no system-wide registration to fall back on; with one,
         // the same policy passes in PoliciesThatAllowTheHostPass.
         Installation::writeFile(i.root() + "/etc/chromium/policies/managed/baseline.json",
                                 "{\"NativeMessagingUserLevelHosts\": false}");
       },
       "policy.chromium", "ignores per-user registrations"},
      {"missing identity", [](const Installation&) {}, "identity", "no installation identity",
       true},
      {"invalid identity",
       [](const Installation& i) {
         // The type in front stays valid, so it is the data behind it that gets refused.
         Installation::writeFile(i.registry() + "/SOFTWARE/Tarvix/InstallationId",
                                 std::string("\x01\0\0\0", 4) + "not an identity");
       },
       "identity", "invalid Tarvix installation identity"},
      {"missing tarvix-pac", [](const Installation& i) { fs::remove(i.lib() + "/tarvix-pac"); },
       "pac-helper", "is missing or cannot be run"},
      {"host that ends without answering",
       [](const Installation& i) {
         fs::remove(i.lib() + "/tarvix-host");
         Installation::writeFile(i.lib() + "/tarvix-host", "#!/bin/sh\nexit 7\n");
         // writeFile leaves the script without execute permission. If it could not be started, the
         // check would fail for a different reason than the one wanted here.
         fs::permissions(i.lib() + "/tarvix-host", fs::perms::owner_all);
       },
       "host.starts", "gave no reply (exit status 7)"},
  };
  for (const auto& c : cases) {
    Installation install;
    c.fault(install);
    TempDir emptyRegistry;
    // Only the case with emptyRegistry passes the empty folder; for the others the empty string
    // makes check() use the installation's own registry.
    const ClientRun run = install.check({}, c.emptyRegistry ? emptyRegistry.path() : "");
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(verdictOf(run.out, c.id), "fail") << c.name << "\n" << run.out;
    EXPECT_TRUE(contains(lineOf(run.out, c.id), c.want)) << c.name << "\n" << run.out;
    // Nothing else is blamed for it (a registration nobody can use also
    // leaves "registered" failing when it was the only one).
    for (const char* other : {"install", "host.starts", "trust-store"}) {
      // host.starts is both in this list and the failing check of the last case, so the check
      // under test is left out.
      if (other == std::string(c.id)) continue;
      EXPECT_EQ(verdictOf(run.out, other), "pass") << c.name << ": " << other << "\n" << run.out;
    }
  }
}

// Policies that do not stop this installation: an allowlist that names the
// host beside a blocklist of everything, and user-level hosts switched off
// where a system-wide registration exists.
TEST(CheckCommand, PoliciesThatAllowTheHostPass) {
  Installation install;
  Installation::writeFile(install.root() + "/etc/opt/chrome/policies/managed/a.json",
                          "{\"NativeMessagingBlocklist\": [\"*\"], "
                          "\"NativeMessagingAllowlist\": [\"com.tarvix.host\"]}");
  // Belongs together with the registration written next: without that one, this policy would make
  // policy.chromium fail.
  Installation::writeFile(install.root() + "/etc/chromium/policies/managed/b.json",
                          "{\"NativeMessagingUserLevelHosts\": false}");
  // The system-wide folder is named native-messaging-hosts, unlike NativeMessagingHosts in the
  // user's configuration.
  Installation::register_(install.root() + "/etc/chromium/native-messaging-hosts",
                          install.lib() + "/tarvix-host", kExtension);
  // A policy file the browser cannot read is ignored by it: a warning.
  Installation::writeFile(install.root() + "/etc/opt/edge/policies/managed/broken.json",
                          "{\"NativeMessagingBlocklist\": [\"*\"");
  const ClientRun run = install.check();
  // A warning does not change the exit status: policy.edge warns and the command still ends with
  // 0. Had the cut-off file counted, its blocklist of everything would have failed the check.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(verdictOf(run.out, "policy.edge"), "warn") << run.out;
  EXPECT_TRUE(contains(lineOf(run.out, "policy.edge"), "broken.json (not valid JSON")) << run.out;
  EXPECT_EQ(verdictOf(run.out, "policy.chrome"), "pass") << run.out;
  EXPECT_EQ(verdictOf(run.out, "registration.chromium.system"), "pass") << run.out;
  EXPECT_EQ(verdictOf(run.out, "policy.chromium"), "pass") << run.out;
  EXPECT_TRUE(contains(lineOf(run.out, "policy.chromium"), "the system-wide one is used"))
      << run.out;

  // A relative --root is a usage error, so the status is 2 and not the 1 of a failed check.
  const ClientRun usage = runClient({"check", "--root", "relative"}, {});
  EXPECT_EQ(usage.status, 2) << usage.err;
  EXPECT_TRUE(contains(usage.err, "--root needs an absolute path")) << usage.err;
}

}  // namespace
}  // namespace tarvix::e2e
