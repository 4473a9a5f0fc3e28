// How late probes of a silent server answer past their deadline.
//
//   deadline_bench <tarvix-host> [rounds] [timeoutMs]
//
// Each round sends 8 probes (one write each) of a loopback server that
// accepts connections and never answers, and reads the 8 replies. A reply's
// lateness is the time from writing its request to reading its reply, less
// timeoutMs. Four runs: on a quiet machine and beside twice as many busy
// processes as cores (started and killed here), each with one host kept for
// all rounds and with a fresh host per round (its start counted).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_pipes.h"
#include "peers/loopback.h"

namespace {

using tarvix::framed;
using tarvix::bench::Child;
using tarvix::bench::readFull;
using tarvix::bench::readReply;
using tarvix::bench::spawnOverPipes;
using tarvix::bench::writeFull;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr int kInFlight = 8;

std::string requestId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "7c9e6679-7425-40de-944b-%012d", n);
  return text;
}

std::string probe(int n, const std::string& origin, int timeoutMs) {
  return framed(R"({"version":2,"id":")" + requestId(n) + R"(","op":"probe","origin":")" + origin +
                R"(","allowOrigins":["https://127.0.0.1:*"],"timeoutMs":)" +
                std::to_string(timeoutMs) + R"(,"route":{"mode":"direct","allowDirect":true}})");
}

void endHost(Child& c) {
  close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the host ended with status %d\n", status);
    std::exit(1);
  }
}

// Children that spin until killed; they also die with this process.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile unsigned long x = 0;; x = x + 1) {
        }
      }
      pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

struct Run {
  std::vector<double> lateMs;
  int busy = 0;  // Busy replies, each followed by the same probe sent again.
  int wrong = 0;
};

// One round of 8 probes on `host`; appends the lateness of each reply.
void round(Child& host, const std::string& origin, int timeoutMs, int& nextId, Run& run) {
  std::vector<Clock::time_point> sent(kInFlight);
  const int first = nextId;
  for (int i = 0; i < kInFlight; ++i) {
    sent[i] = Clock::now();
    if (!writeFull(host.in, probe(nextId++, origin, timeoutMs))) std::abort();
  }
  for (int i = 0; i < kInFlight; ++i) {
    const std::string reply = readReply(host.out);
    const Clock::time_point got = Clock::now();
    if (reply.empty()) {
      std::fprintf(stderr, "the host gave no reply\n");
      std::exit(1);
    }
    int which = -1;
    for (int k = 0; k < kInFlight; ++k) {
      if (reply.find(requestId(first + k)) != std::string::npos) which = k;
    }
    if (which >= 0 && reply.find("\"native_capacity\"") != std::string::npos) {
      // The slot of a reply read a moment ago was not given back yet: send
      // the probe again and time it from then.
      ++run.busy;
      --i;
      sent[which] = Clock::now();
      if (!writeFull(host.in, probe(first + which, origin, timeoutMs))) std::abort();
      continue;
    }
    if (which < 0 || reply.find("\"native_tls_error\"") == std::string::npos) {
      std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
      ++run.wrong;
      continue;
    }
    const double ms = std::chrono::duration<double, std::milli>(got - sent[which]).count();
    run.lateMs.push_back(ms - timeoutMs);
  }
}

void print(const char* label, Run run) {
  std::sort(run.lateMs.begin(), run.lateMs.end());
  const auto at = [&](double q) {
    if (run.lateMs.empty()) return 0.0;
    return run.lateMs[std::min(run.lateMs.size() - 1, static_cast<size_t>(q * run.lateMs.size()))];
  };
  std::printf(
      "  %-24s %4zu replies  p50 %6.1f  p99 %6.1f  max %6.1f  min %6.1f ms past  (%d busy)%s\n",
      label, run.lateMs.size(), at(0.5), at(0.99), run.lateMs.empty() ? 0 : run.lateMs.back(),
      at(0), run.busy, run.wrong > 0 ? "  (SOME REPLIES WRONG)" : "");
  if (run.wrong > 0) std::printf("    %d replies were not the expected failure\n", run.wrong);
}

void drain(tarvix::peers::LoopbackServer& silent) {
  for (int fd; (fd = silent.acceptFd(0ms)) >= 0;) silent.closeFd(fd);
}

void measure(const char* load, const std::string& exe, const std::vector<std::string>& env,
             tarvix::peers::LoopbackServer& silent, int rounds, int timeoutMs) {
  const std::string origin = "https://" + silent.address();
  int nextId = 1;
  std::printf("%s (%d rounds of %d probes, timeoutMs %d)\n", load, rounds, kInFlight, timeoutMs);
  {
    Run run;
    Child host = spawnOverPipes({exe, kCaller}, env);
    for (int r = 0; r < rounds; ++r) {
      round(host, origin, timeoutMs, nextId, run);
      drain(silent);
    }
    endHost(host);
    print("one host, all rounds", run);
  }
  {
    Run run;
    for (int r = 0; r < rounds; ++r) {
      Child host = spawnOverPipes({exe, kCaller}, env);
      round(host, origin, timeoutMs, nextId, run);
      endHost(host);
      drain(silent);
    }
    print("a fresh host per round", run);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tarvix-host> [rounds] [timeoutMs]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 25;
  const int timeoutMs = argc > 3 ? std::atoi(argv[3]) : 500;

  char tmpl[] = "/tmp/tarvix-deadline-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  namespace fs = std::filesystem;
  fs::copy_file(argv[1], dir + "/tarvix-host");
  fs::permissions(dir + "/tarvix-host", fs::perms(0755));
  std::ofstream(dir + "/native-host.json") << R"({"allowed_origins":[")" << kCaller << "\"]}";
  const std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "TARVIX_MACHINE_REGISTRY=" + dir + "/registry",
                                     "LOCALAPPDATA=" + dir + "/data"};
  const std::string exe = dir + "/tarvix-host";

  tarvix::peers::LoopbackServer silent;
  measure("quiet", exe, env, silent, rounds, timeoutMs);
  {
    const unsigned busy = 2 * std::max(1u, std::thread::hardware_concurrency());
    BusyLoops loops(busy);
    char label[64];
    std::snprintf(label, sizeof label, "loaded: %u busy processes beside", busy);
    measure(label, exe, env, silent, rounds, timeoutMs);
  }
  fs::remove_all(dir);
  return 0;
}
