// The PAC helper process as the system sees it: it holds no descriptor but
// its three standard streams, it does not outlive the process that started
// it, and it serves request after request until one fails or it has served
// its share.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness/pac_server.h"
#include "platform/posix/proxy_resolver_posix.h"
#include "route/pac.h"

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
    auto services = platform::makePosixProxyResolver(std::move(o));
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
// The running helpers of this process.
std::vector<int> runningHelpers() {
  std::vector<int> out;
  for (int pid : childrenOf(::getpid())) {
    char exe[4096] = {};
    if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
        std::string(exe) == TARVIX_PAC_HELPER && running(pid)) {
      out.push_back(pid);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The running helpers once there are `n` of them (what there is after 10 s).
std::vector<int> waitForHelpers(size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       runningHelpers().size() != n && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  return runningHelpers();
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

// Helpers waiting between requests go with the host too, when it is killed.
TEST(PacHelperProcess, WaitingHelpersEndWithTheirParent) {
  PacServer server;
  ASSERT_TRUE(server.started());
  server.put("p.pac", "function FindProxyForURL(u, h) { return 'PROXY p:1'; }");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // The stand-in for the host: one evaluation, then it waits to be killed
    // with its helpers started and idle.
    ::close(ready[0]);
    platform::PosixProxyOptions o;
    o.helperPath = TARVIX_PAC_HELPER;
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.startedHelpers = 2;
    auto services = platform::makePosixProxyResolver(std::move(o));
    const std::string answer = evaluate(*services, server.url("p.pac"));
    const char done = answer == "PROXY p:1" ? 'y' : 'n';
    if (::write(ready[1], &done, 1) != 1) ::_exit(1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(done, 'y');
  std::vector<int> helpers;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       helpers.size() < 2 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    helpers.clear();
    for (int pid : childrenOf(host)) {
      if (running(pid)) helpers.push_back(pid);
    }
  }
  EXPECT_EQ(helpers.size(), 2u);
  ::kill(host, SIGKILL);
  int status;
  ::waitpid(host, &status, 0);
  for (int pid : helpers) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         running(pid) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(running(pid)) << pid;
  }
}

// One helper serves evaluation after evaluation, each under its own limits;
// it is replaced after a failure, after its share of requests, and when its
// memory grew too large.
TEST(PacHelperProcess, AHelperServesRequestsUntilOneFailsOrItHasServedItsShare) {
  PacServer server;
  ASSERT_TRUE(server.started());
  const auto script = [](const std::string& body) {
    return "function FindProxyForURL(u, h) {" + body + "}";
  };
  server.put("ok.pac", script("return 'PROXY ok:1';"));
  server.put("throw.pac", script("throw 1;"));
  server.put("missing-function.pac", "var x;");
  // What one evaluation leaves in its engine, the next does not see.
  server.put("state.pac",
             script("var r = typeof leftover === 'undefined' &&"
                    " typeof isPlainHostName === 'function' ? 'fresh' : 'stale';"
                    " leftover = 1; isPlainHostName = 5; return 'PROXY ' + r + ':1';"));
  // About 0.6 s of CPU time each at most: two together are more than the
  // 1 s that one evaluation may use.
  server.put("busy.pac", script("var t = Date.now(); while (Date.now() - t < 600) {}"
                                " return 'PROXY busy:1';"));
  server.put("loop.pac", script("while (true) {}"));
  const auto options = [] {
    platform::PosixProxyOptions o;
    o.helperPath = TARVIX_PAC_HELPER;
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.limits.cpuSeconds = 1;
    o.limits.wallMilliseconds = 10000;
    o.startedHelpers = 0;
    o.idleHelperLifetime = std::chrono::hours(1);
    o.requestsPerHelper = 5;
    // Far above what a helper needs, in a sanitizer build too.
    o.helperResidentBytes = 1u << 30;
    return o;
  };
  enum Then { kSame, kNew, kNone };  // the helper left after the step
  struct Step {
    const char* script;
    const char* answer;
    Then then;
  };
  const auto run = [&](platform::ProxyResolver& services, const std::vector<Step>& steps) {
    std::vector<int> before;
    int step = 0;
    for (const Step& s : steps) {
      ++step;
      EXPECT_EQ(evaluate(services, server.url(s.script)), s.answer) << step << " " << s.script;
      const std::vector<int> after = waitForHelpers(s.then == kNone ? 0 : 1);
      switch (s.then) {
        case kSame:
          EXPECT_EQ(after, before) << step << " " << s.script;
          break;
        case kNew:
          ASSERT_EQ(after.size(), 1u) << step << " " << s.script;
          EXPECT_TRUE(before.empty() || after != before) << step << " " << s.script;
          break;
        case kNone:
          EXPECT_TRUE(after.empty()) << step << " " << s.script;
          break;
      }
      before = after;
    }
  };
  const std::vector<Step> kSteps = {
      {"ok.pac", "PROXY ok:1", kNew},        {"throw.pac", "error 12166", kNone},
      {"ok.pac", "PROXY ok:1", kNew},        {"state.pac", "PROXY fresh:1", kSame},
      {"state.pac", "PROXY fresh:1", kSame}, {"busy.pac", "PROXY busy:1", kSame},
      {"busy.pac", "PROXY busy:1", kNone},  // its fifth request
      {"ok.pac", "PROXY ok:1", kNew},        {"missing-function.pac", "error 12166", kNone},
      {"ok.pac", "PROXY ok:1", kNew},        {"loop.pac", "error 12166", kNone},  // its CPU time
      {"ok.pac", "PROXY ok:1", kNew},        {"missing.pac", "error 12167", kNone},
      {"ok.pac", "PROXY ok:1", kNew},
  };
  {
    auto services = platform::makePosixProxyResolver(options());
    run(*services, kSteps);
  }
  EXPECT_EQ(server.fetches(), static_cast<int>(kSteps.size()));
  // A helper whose memory is over the bound after its answer is replaced.
  platform::PosixProxyOptions small = options();
  small.helperResidentBytes = 1;
  auto services = platform::makePosixProxyResolver(std::move(small));
  run(*services, {{"ok.pac", "PROXY ok:1", kNone}, {"ok.pac", "PROXY ok:1", kNone}});
}

// An evaluation whose caller gave up runs to its end, holding its slot; the
// helper that answered it is not used again.
TEST(PacHelperProcess, AHelperThatAnsweredAfterItsCallerGaveUpIsEnded) {
  PacServer server({1.0, "", ""});
  ASSERT_TRUE(server.started());
  server.put("p.pac", "function FindProxyForURL(u, h) { return 'PROXY p:1'; }");
  server.put("slow/p.pac", "function FindProxyForURL(u, h) { return 'PROXY p:1'; }");
  platform::PosixProxyOptions o;
  o.helperPath = TARVIX_PAC_HELPER;
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.startedHelpers = 0;
  o.idleHelperLifetime = std::chrono::hours(1);
  o.helperResidentBytes = 1u << 30;
  const route::RouteResources services{platform::makePosixProxyResolver(std::move(o)),
                                       std::make_shared<route::PacSlots>(route::kPacSlotCount)};
  const auto resolve = [&](const std::string& path, std::chrono::milliseconds timeout) {
    const RequestContext ctx = RequestContext::background().withTimeout(timeout);
    const rules::Route r =
        route::resolvePAC(ctx, services, "https://a/", server.url(path), false, true);
    return r.ok() ? std::string("ok") : r.error();
  };
  EXPECT_EQ(resolve("p.pac", 20s), "ok");
  const std::vector<int> first = waitForHelpers(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(resolve("slow/p.pac", 100ms), "context deadline exceeded");
  ASSERT_TRUE(services.pacSlots->waitAvailable(route::kPacSlotCount,
                                               std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(server.fetches(), 2);
  EXPECT_TRUE(waitForHelpers(0).empty());
  // The next evaluation gets a new helper.
  EXPECT_EQ(resolve("p.pac", 20s), "ok");
  const std::vector<int> next = waitForHelpers(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next, first);
}

// Helpers beyond the ones kept started end once they have been idle for a
// while; the kept ones stay.
TEST(PacHelperProcess, IdleHelpersBeyondTheKeptOnesEnd) {
  PacServer server({1.0, "", ""});
  ASSERT_TRUE(server.started());
  server.put("slow/p.pac", "function FindProxyForURL(u, h) { return 'PROXY p:1'; }");
  platform::PosixProxyOptions o;
  o.helperPath = TARVIX_PAC_HELPER;
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.startedHelpers = 1;
  o.idleHelperLifetime = 300ms;
  auto services = platform::makePosixProxyResolver(std::move(o));
  // Three at once (the server answers each after a delay): three helpers.
  std::vector<std::thread> threads;
  std::vector<std::string> answers(3);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = evaluate(*services, server.url("slow/p.pac")); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a, "PROXY p:1");
  EXPECT_EQ(server.fetches(), 3);
  // All three are back, waiting; two of them end when idle.
  const std::vector<int> left = waitForHelpers(1);
  ASSERT_EQ(left.size(), 1u);
  // The one left serves the next request.
  EXPECT_EQ(evaluate(*services, server.url("slow/p.pac")), "PROXY p:1");
  EXPECT_EQ(runningHelpers(), left);
}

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
  auto services = platform::makePosixProxyResolver(std::move(o));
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
