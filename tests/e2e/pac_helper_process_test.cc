// The PAC helper process as the system sees it: it holds no descriptor but
// its three standard streams, and it does not outlive the process that
// started it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/pac_server.h"
#include "platform/posix/proxy_services_posix.h"

namespace tarvix::e2e {
namespace {

using namespace std::chrono_literals;

// The processes whose parent is `parent`.
std::vector<int> childrenOf(int parent) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// The state letter of a process, or 0 when it does not exist.
char state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Running: exists and is not a zombie.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<std::string> descriptorsOf(int pid) {
  std::vector<std::string> out;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PacHelperProcess, KeepsOnlyItsStreamsAndEndsWithItsParent) {
  PacServer slow({30.0, "", ""});
  ASSERT_TRUE(slow.started());
  slow.put("slow/p.pac", "function FindProxyForURL(u, h) { return 'DIRECT'; }");
  // A descriptor this process would pass on to any child that did not close it.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);

  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // The stand-in for the host: one evaluation that waits on the server.
    platform::PosixProxyOptions o;
    o.helperPath = TARVIX_PAC_HELPER;
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto services = platform::makePosixProxyServices(std::move(o));
    StatusOr<platform::ProxySession> session =
        services->open(u"Tarvix", platform::kAccessNoProxy, nullptr, nullptr, 0);
    const std::string url = slow.url("slow/p.pac");
    const std::u16string url16(url.begin(), url.end());
    platform::ProxyOptions options;
    options.flags = platform::kAutoProxyConfigUrl;
    options.pac = url16.c_str();
    platform::ProxyInfo info;
    services->proxyForUrl(*session, u"https://a/", options, info).ignore();
    ::_exit(0);
  }

  int helper = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && (helper == 0 || slow.fetches() == 0);
       std::this_thread::sleep_for(10ms)) {
    const std::vector<int> children = childrenOf(host);
    if (!children.empty()) helper = children.front();
  }
  ASSERT_NE(helper, 0) << "no helper started";
  ASSERT_EQ(slow.fetches(), 1);
  // Beyond its streams the helper holds only what it opened itself: the
  // fetch's sockets. The pipe of this process is not among them.
  for (const std::string& fd : descriptorsOf(helper)) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(helper) + "/fd/" + fd;
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    const std::string what = target;
    if (fd == "0" || fd == "1") {
      EXPECT_EQ(what.rfind("pipe:", 0), 0u) << fd << " " << what;
    } else if (fd == "2") {
      EXPECT_EQ(what, "/dev/null");
    } else {
      EXPECT_EQ(what.rfind("socket:", 0), 0u) << fd << " " << what;
    }
  }

  ::close(leaky[0]);
  ::close(leaky[1]);

  // The browser kills the host: the helper goes with it.
  ::kill(host, SIGKILL);
  int status;
  ::waitpid(host, &status, 0);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (running(helper) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(running(helper));
}

// Helpers started ahead of need wait for their request; they end when the
// services end, and a started helper that was killed is not used.
TEST(PacHelperProcess, StartedHelpersServeEvaluationsAndEndWithTheServices) {
  PacServer server;
  ASSERT_TRUE(server.started());
  server.put("p.pac", "function FindProxyForURL(u, h) { return 'PROXY p:1'; }");
  const auto helpers = [] {
    std::vector<int> out;
    for (int pid : childrenOf(::getpid())) {
      char exe[4096] = {};
      if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
          std::string(exe) == TARVIX_PAC_HELPER && running(pid)) {
        out.push_back(pid);
      }
    }
    return out;
  };
  const auto waitForHelpers = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         helpers().size() != n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return helpers();
  };
  platform::PosixProxyOptions o;
  o.helperPath = TARVIX_PAC_HELPER;
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.startedHelpers = 2;
  auto services = platform::makePosixProxyServices(std::move(o));
  const std::string url = server.url("p.pac");
  const std::u16string url16(url.begin(), url.end());
  const auto evaluate = [&] {
    StatusOr<platform::ProxySession> session =
        services->open(u"Tarvix", platform::kAccessNoProxy, nullptr, nullptr, 0);
    platform::ProxyOptions options;
    options.flags = platform::kAutoProxyConfigUrl;
    options.pac = url16.c_str();
    platform::ProxyInfo info;
    const Status s = services->proxyForUrl(*session, u"https://a/", options, info);
    services->close(*session);
    const std::u16string answer = info.proxy != nullptr ? info.proxy : u"";
    if (info.proxy != nullptr) services->releaseString(info.proxy);
    if (!s.ok()) ADD_FAILURE() << s.message();  // shows how it failed
    return s.ok() ? answer : u"error";
  };
  EXPECT_EQ(helpers().size(), 0u);  // nothing is started before the first evaluation
  EXPECT_EQ(evaluate(), u"PROXY p:1");
  std::vector<int> waiting = waitForHelpers(2);
  ASSERT_EQ(waiting.size(), 2u);
  // A started helper that dies while waiting is passed over.
  ::kill(waiting[0], SIGKILL);
  ::kill(waiting[1], SIGKILL);
  // Both are zombies, not yet collected, when the next evaluation starts.
  for (int pid : waiting) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         state(pid) != 'Z' && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(state(pid), 'Z');
  }
  EXPECT_EQ(evaluate(), u"PROXY p:1");
  EXPECT_EQ(server.fetches(), 2);
  EXPECT_EQ(waitForHelpers(2).size(), 2u);

  services.reset();
  EXPECT_TRUE(helpers().empty());
}

}  // namespace
}  // namespace tarvix::e2e
