// Route resolution as the built host does it, over real pipes: the desktop's
// proxy settings read by the helper (GSettings with the keyfile backend in a
// temporary folder, never the machine's settings), and the process-wide
// limit on PAC evaluations.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "e2e/harness/host_harness.h"
#include "e2e/harness/pac_server.h"
#include "e2e/harness/probe_messages.h"
#include "peers/loopback.h"
#include "peers/pki.h"
#include "peers/servers.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RouteProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers::TestPki::shared(); }

  RouteProcess() : pki_(peers::TestPki::shared()) { dir_.allowCaller(); }

  // The host on a GNOME desktop whose settings live in settings_.
  std::unique_ptr<HostProcess> startOnGnome() {
    std::map<std::string, std::string> env = dir_.baseEnv();
    for (const auto& [k, v] : pki_.trustEnv()) env[k] = v;
    env["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME";
    env["GSETTINGS_BACKEND"] = "keyfile";
    env["XDG_CONFIG_HOME"] = settings_.path();
    env["HOME"] = settings_.path();
    return std::make_unique<HostProcess>(dir_.executable(), std::vector<std::string>{kCaller}, env);
  }

  std::string keyfile() const { return settings_.path() + "/glib-2.0/settings/keyfile"; }

  peers::TestPki& pki_;
  HostDir dir_;
  TempDir settings_;
};

// Settings that never arrive (the keyfile is a FIFO that nobody writes): the
// read ends with the probe's budget as a route error, and nothing is left
// waiting on the settings.
TEST_F(RouteProcess, DesktopSettingsReadEndsWithTheProbe) {
  std::filesystem::create_directories(settings_.path() + "/glib-2.0/settings");
  ASSERT_EQ(::mkfifo(keyfile().c_str(), 0600), 0);
  peers::LoopbackServer origin;  // never reached
  auto host = startOnGnome();
  constexpr int kBudgetMs = 2000;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(
      ask(*host, probeRequest(1, "https://" + origin.address(), kBudgetMs, {"system", "", true})),
      probeReply(1, "native_route_unavailable"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kBudgetMs));
  EXPECT_LT(took, std::chrono::milliseconds(kBudgetMs) + 8s);
  EXPECT_EQ(origin.accepted(), 0);
  // A process blocked opening the FIFO counts as its reader; a writer that
  // finds none shows that the read was given up, not left running.
  const int writer = ::open(keyfile().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, ENXIO);
  if (writer >= 0) ::close(writer);
  host->closeInput();
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
}

// A bypass list far over what one platform string holds: the configured
// proxy is used, and the list is read as its first 32768 UTF-16 units, as
// every platform string is.
TEST_F(RouteProcess, LongBypassListKeepsTheProxyAndIsCutLikeEveryPlatformString) {
  const peers::CertFiles& leaf = pki_.issue("trusted");
  peers::Peer target = peers::startTlsServer(pki_.dir(), {.cert = leaf.cert, .key = leaf.key});
  peers::Peer proxy = peers::startTinyproxy(pki_.dir());
  std::string others;
  for (int i = 0; i < 20000; ++i) {
    char entry[48];
    std::snprintf(entry, sizeof entry, "'host-%05d.bypass.example', ", i);
    others += entry;
  }
  ASSERT_GT(others.size(), 512u * 1024);
  const auto settings = [&](const std::string& hosts) {
    return "[system/proxy]\nmode='manual'\nignore-hosts=[" + hosts + "]\n" +
           "[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(proxy.port) + "\n";
  };
  const std::string viaProxy =
      probeReply(1, "", {leaf.der}, {{leaf.der, pki_.ca().der}}, "TLS 1.3");
  const std::string unavailable = probeReply(1, "native_route_unavailable");
  // Settings too large for the helper's reply (the entries alone are over its
  // 4 MiB): a failed read, never "no proxy".
  std::string tooMany;
  while (tooMany.size() <= 5u << 20) tooMany += others;
  const struct {
    const char* label;
    std::string hosts;
    bool allowDirect;  // false: only the proxy can reach the target
    std::string reply;
  } kCases[] = {
      {"the target not in the list", others + "'localhost'", false, viaProxy},
      {"the target first", "'127.0.0.1', " + others + "'localhost'", false, unavailable},
      {"the target past the cut", others + "'127.0.0.1'", false, viaProxy},
      {"settings over the reply's limit", tooMany + "'localhost'", true, unavailable},
  };
  for (const auto& c : kCases) {
    settings_.write("glib-2.0/settings/keyfile", settings(c.hosts));
    auto host = startOnGnome();
    EXPECT_EQ(ask(*host, probeRequest(1, "https://" + target.address(), 15000,
                                      {"system", "", c.allowDirect})),
              c.reply)
        << c.label;
  }
}

// One host, its helpers serving probe after probe: each probe reads the
// desktop's settings as they are when it runs.
TEST_F(RouteProcess, EachProbeReadsTheDesktopSettingsAsTheyAreNow) {
  const peers::CertFiles& leaf = pki_.issue("trusted");
  peers::Peer target = peers::startTlsServer(pki_.dir(), {.cert = leaf.cert, .key = leaf.key});
  peers::Peer proxy = peers::startTinyproxy(pki_.dir());
  // GNOME's default bypass list holds 127.0.0.0/8, where the target is.
  const std::string manual =
      "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
      "[system/proxy/https]\nhost='127.0.0.1'\nport=" +
      std::to_string(proxy.port) + "\n";
  const struct {
    const char* label;
    std::string keyfile;
    bool reachable;  // only the proxy reaches the target: direct probing is refused
  } kSteps[] = {
      {"manual", manual, true},
      {"none", "[system/proxy]\nmode='none'\n", false},
      {"manual again", manual, true},
      {"manual, the target bypassed",
       "[system/proxy]\nmode='manual'\nignore-hosts=['127.0.0.1']\n[system/proxy/https]\n"
       "host='127.0.0.1'\nport=" +
           std::to_string(proxy.port) + "\n",
       false},
  };
  settings_.write("glib-2.0/settings/keyfile", kSteps[0].keyfile);
  auto host = startOnGnome();
  int id = 0;
  for (const auto& step : kSteps) {
    settings_.write("glib-2.0/settings/keyfile", step.keyfile);
    ++id;
    const std::string want =
        step.reachable ? probeReply(id, "", {leaf.der}, {{leaf.der, pki_.ca().der}}, "TLS 1.3")
                       : probeReply(id, "native_route_unavailable");
    EXPECT_EQ(
        ask(*host, probeRequest(id, "https://" + target.address(), 15000, {"system", "", false})),
        want)
        << step.label;
  }
  host->closeInput();
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
}

// One host, its helpers serving probe after probe: each probe fetches the
// script again and runs it as it is served now.
TEST_F(RouteProcess, EachPacProbeRunsTheScriptAsItIsServedNow) {
  const peers::CertFiles& leaf = pki_.issue("trusted");
  peers::Peer target = peers::startTlsServer(pki_.dir(), {.cert = leaf.cert, .key = leaf.key});
  peers::Peer proxy = peers::startTinyproxy(pki_.dir());
  PacServer scripts;
  ASSERT_TRUE(scripts.started());
  const auto answering = [](const std::string& answer) {
    return "function FindProxyForURL(url, host) { return '" + answer + "'; }\n";
  };
  const struct {
    const char* label;
    std::string script;
    bool reachable;  // only the proxy reaches the target: direct probing is refused
  } kSteps[] = {
      {"the proxy", answering("PROXY 127.0.0.1:" + std::to_string(proxy.port)), true},
      {"direct", answering("DIRECT"), false},
      {"the proxy again", answering("PROXY 127.0.0.1:" + std::to_string(proxy.port)), true},
      {"a script that fails", "function FindProxyForURL(url, host) { throw 1; }", false},
      {"the proxy after a failure", answering("PROXY 127.0.0.1:" + std::to_string(proxy.port)),
       true},
  };
  auto host =
      std::make_unique<HostProcess>(dir_.executable(), std::vector<std::string>{kCaller}, [&] {
        auto env = dir_.baseEnv();
        for (const auto& [k, v] : pki_.trustEnv()) env[k] = v;
        return env;
      }());
  int id = 0;
  for (const auto& step : kSteps) {
    scripts.put("p.pac", step.script);
    ++id;
    const std::string want =
        step.reachable ? probeReply(id, "", {leaf.der}, {{leaf.der, pki_.ca().der}}, "TLS 1.3")
                       : probeReply(id, "native_route_unavailable");
    EXPECT_EQ(ask(*host, probeRequest(id, "https://" + target.address(), 15000,
                                      {"pac", "", false, scripts.url("p.pac")})),
              want)
        << step.label;
  }
  EXPECT_EQ(scripts.fetches(), static_cast<int>(std::size(kSteps)));
  host->closeInput();
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
}

// The request line's path of a fetch held on `fd`, "" when none came.
std::string requestPath(int fd) {
  std::string head;
  const Clock::time_point until = Clock::now() + 10s;
  while (head.find("\r\n") == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// Five PAC probes at once against a script server that holds every fetch:
// four evaluations run in the whole host, the fifth waits for a slot until
// its deadline ends it, without fetching.
TEST_F(RouteProcess, FourPacEvaluationsAtOnceInTheHost) {
  peers::LoopbackServer scripts;  // accepts, then holds every fetch
  auto host = std::make_unique<HostProcess>(dir_.executable(), std::vector<std::string>{kCaller},
                                            dir_.baseEnv());
  constexpr int kBudgetMs = 2000;
  std::string input;
  for (int i = 0; i < 5; ++i) {
    const std::string pacUrl = "http://" + scripts.address() + "/p" + std::to_string(i) + ".pac";
    input += framed(probeRequest(i, "https://127.0.0.1:9", kBudgetMs, {"pac", "", true, pacUrl}));
  }
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(host->send(input));
  std::vector<int> held;
  std::set<int> fetched;
  for (int i = 0; i < 4; ++i) {
    const int fd = scripts.acceptFd(10s);
    ASSERT_GE(fd, 0) << "fetches so far: " << i;
    held.push_back(fd);
    const std::string path = requestPath(fd);
    ASSERT_EQ(path.size(), 7u) << path;  // "/pN.pac"
    fetched.insert(path[2] - '0');
  }
  std::set<std::string> replies;
  int waited = -1;
  for (int i = 0; i < 5; ++i) {
    const std::optional<std::string> reply = host->readFrame(30s);
    ASSERT_TRUE(reply.has_value()) << "replies so far: " << i;
    replies.insert(*reply);
    for (int id = 0; id < 5; ++id) {
      if (fetched.count(id) == 0 && *reply == probeReply(id, "native_route_unavailable")) {
        waited = id;
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kBudgetMs));
      }
    }
  }
  std::set<std::string> expected;
  for (int id = 0; id < 5; ++id) expected.insert(probeReply(id, "native_route_unavailable"));
  EXPECT_EQ(replies, expected);
  EXPECT_NE(waited, -1);
  // Every deadline has passed and four fetches are still held: no fifth.
  EXPECT_EQ(scripts.accepted(), 4);
  for (int fd : held) scripts.closeFd(fd);
  host->closeInput();
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
}

}  // namespace
}  // namespace tarvix::e2e
