// The PAC helper locked down, as the host uses it: a helper that has fetched
// over HTTPS, resolved names, looked up its addresses and read the desktop's
// settings does all of it inside its sandbox, and a helper the sandbox ends
// costs one failed evaluation.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/harness/pac_server.h"
#include "peers/pki.h"
#include "platform/posix/proxy_resolver_posix.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;

// The running helper processes of this process.
std::vector<int> helpers() {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char exe[4096] = {};
    if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) <= 0 ||
        std::string(exe) != TARVIX_PAC_HELPER) {
      continue;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// The fields of /proc/<pid>/status.
std::map<std::string, std::string> statusOf(int pid) {
  std::map<std::string, std::string> out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

platform::PosixProxyOptions optionsWith(std::vector<std::string> env) {
  platform::PosixProxyOptions o;
  o.helperPath = TARVIX_PAC_HELPER;
  env.push_back("PATH=/usr/bin:/bin");
  o.environment = std::move(env);
  o.startedHelpers = 0;
  o.idleHelperLifetime = std::chrono::hours(1);
  o.helperResidentBytes = 1u << 30;
  o.limits.cpuSeconds = 3;
  o.limits.wallMilliseconds = 10000;
  return o;
}

// The answer to one evaluation of `pacUrl`, or "error <code>".
std::string evaluate(platform::ProxyResolver& services, const std::string& pacUrl) {
  StatusOr<platform::ProxySession> session =
      services.open(u"Tarvix", platform::kAccessNoProxy, nullptr, nullptr, 0);
  const std::u16string url16(pacUrl.begin(), pacUrl.end());
  platform::ProxyOptions options;
  options.flags = platform::kAutoProxyConfigUrl;
  options.pac = url16.c_str();
  platform::ProxyInfo info;
  const Status s = services.proxyForUrl(*session, u"https://a/", options, info);
  services.close(*session);
  std::string answer;
  for (const char16_t* p = info.proxy; p != nullptr && *p != 0; ++p) answer.push_back(char(*p));
  if (info.proxy != nullptr) services.releaseString(info.proxy);
  return s.ok() ? answer : "error " + std::to_string(s.code());
}

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(char(*s));
  return out;
}

TEST(PacSandboxProcess, EvaluationsAndSettingsReadsWorkInsideTheSandbox) {
  TempDir certs;
  peers::TestPki pki(certs.path());
  const peers::CertFiles& leaf = pki.issue("pac-server");
  PacServer https({0, leaf.cert, leaf.key});
  PacServer http;
  ASSERT_TRUE(https.started());
  ASSERT_TRUE(http.started());
  const std::string body =
      "function FindProxyForURL(u, h) {"
      " var mine = myIpAddress();"
      " return dnsResolve('localhost') === '127.0.0.1' && mine.split('.').length === 4 &&"
      " dnsResolve('wpad.tarvix-test.invalid') === null ? 'PROXY ok:1' : 'PROXY no:1'; }";
  https.put("p.pac", body);
  http.put("p.pac", body);
  TempDir home;
  home.write(".config/glib-2.0/settings/keyfile",
             "[system/proxy]\nmode='auto'\nautoconfig-url='" + http.url("p.pac") + "'\n");
  platform::PosixProxyOptions o = optionsWith(
      {"SSL_CERT_FILE=" + pki.ca().cert, "HOME=" + home.path(), "XDG_CURRENT_DESKTOP=GNOME",
       "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.path() + "/.config"});
  auto services = platform::makePosixProxyResolver(std::move(o));
  // One helper does all of it, one request after another.
  EXPECT_EQ(evaluate(*services, https.url("p.pac")), "PROXY ok:1");
  EXPECT_EQ(evaluate(*services, http.url("p.pac")), "PROXY ok:1");
  platform::UserProxyConfig config;
  ASSERT_TRUE(services->currentUserConfig(RequestContext::background(), config).ok());
  EXPECT_EQ(narrow(config.pac), http.url("p.pac"));
  for (char16_t* s : {config.pac, config.proxy, config.bypass}) {
    if (s != nullptr) services->releaseString(s);
  }
  EXPECT_EQ(https.fetches(), 1);
  EXPECT_EQ(http.fetches(), 1);
  std::vector<int> running;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       running.size() != 1 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    running = helpers();
  }
  ASSERT_EQ(running.size(), 1u);
  const std::map<std::string, std::string> status = statusOf(running[0]);
  EXPECT_EQ(status.at("NoNewPrivs"), "1");
  EXPECT_EQ(status.at("Seccomp"), "2");  // filter mode
  EXPECT_EQ(status.at("Seccomp_filters"), "1");
}

// GNOME's own settings backend (dconf, where GIO has its module) reads
// inside the sandbox too: it opens its flag file read-write and asks D-Bus
// for change notifications, both refused with an error it goes on from.
TEST(PacSandboxProcess, TheDconfBackendReadsInsideTheSandbox) {
  TempDir home;
  home.write("run/.keep", "");
  auto services = platform::makePosixProxyResolver(
      optionsWith({"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config",
                   "XDG_RUNTIME_DIR=" + home.path() + "/run", "XDG_CURRENT_DESKTOP=GNOME",
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path() + "/run/bus"}));
  for (int i = 0; i < 2; ++i) {
    platform::UserProxyConfig config;
    const Status read = services->currentUserConfig(RequestContext::background(), config);
    ASSERT_TRUE(read.ok()) << read.message();
    // The schema's defaults: mode 'none'.
    EXPECT_EQ(config.autoDetect, 0u);
    EXPECT_EQ(narrow(config.pac), "");
    EXPECT_EQ(narrow(config.proxy), "");
    for (char16_t* s : {config.pac, config.proxy, config.bypass}) {
      if (s != nullptr) services->releaseString(s);
    }
  }
  // The helper that answered waits for more, in its sandbox.
  std::vector<int> running;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       running.size() != 1 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    running = helpers();
  }
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(statusOf(running[0]).at("Seccomp"), "2");
}

// The tripwire (pac_tripwire.c, preloaded into the helper) forks when a
// script resolves its name: without the sandbox the script would answer
// "PROXY not-stopped:1".
TEST(PacSandboxProcess, AHelperTheSandboxEndsIsOneFailedEvaluation) {
  PacServer server;
  ASSERT_TRUE(server.started());
  server.put("fork.pac",
             "function FindProxyForURL(u, h) { return dnsResolve('sandbox-tripwire.test') === null"
             " ? 'PROXY not-stopped:1' : 'PROXY resolved:1'; }");
  server.put("ok.pac", "function FindProxyForURL(u, h) { return 'PROXY ok:1'; }");
  auto services = platform::makePosixProxyResolver(
      optionsWith({"LD_PRELOAD=" TARVIX_PAC_TRIPWIRE,
                   // A sanitizer runtime wants to come first; the tripwire comes first.
                   "ASAN_OPTIONS=verify_asan_link_order=0"}));
  EXPECT_EQ(evaluate(*services, server.url("ok.pac")), "PROXY ok:1");
  EXPECT_EQ(evaluate(*services, server.url("fork.pac")), "error 12166");
  EXPECT_EQ(evaluate(*services, server.url("ok.pac")), "PROXY ok:1");
  EXPECT_EQ(evaluate(*services, server.url("fork.pac")), "error 12166");
  EXPECT_EQ(evaluate(*services, server.url("ok.pac")), "PROXY ok:1");
  EXPECT_EQ(server.fetches(), 5);
}

}  // namespace
}  // namespace tarvix::e2e
