// PAC-routed probes through the built host, beside direct probes of the same
// server in the same run.
//
//   pac_host_bench <tarvix-host> <tarvix-pac> [pairs] [probes] [starts] [idle seconds]
//
// A TLS 1.3 server runs in this process on 127.0.0.1 with a leaf for
// "localhost" from a test CA; the host trusts that CA alone. The PAC script
// (bench/pac_script.h, about 50 lines, DIRECT for localhost) is served by
// python's http.server on loopback. The host and its helper are copied into
// a temporary folder with a manifest that allows the caller.
//
// Reported:
//  - first evaluation: `starts` times, a new host answers one direct probe,
//    then a timed direct probe and a timed PAC probe: the PAC probe is the
//    host's first evaluation, a helper start included.
//  - pairs: in one host (warmed up with one probe of each kind), `probes`
//    direct probes then `probes` PAC probes (the order alternates from pair
//    to pair), one at a time and then 4 at a time; per pair the time per
//    probe of each and what a PAC probe adds; then median, minimum, maximum.
//  - idle helpers: the helpers of that host and their resident memory
//    (VmRSS) right after the last probe and `idle seconds` later, beside the
//    host's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness/pac_server.h"
#include "host_pipes.h"
#include "pac_script.h"
#include "peers/pki.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr int kInFlight = 4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pac_host_bench: %s\n", what.c_str());
  std::exit(1);
}

// A TLS 1.3 server on 127.0.0.1 with threads blocked in accept.
class TlsServer {
 public:
  TlsServer(const std::string& certFile, const std::string& keyFile, int threads) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      die("server context");
    }
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 256) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }

  ~TlsServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_ || errno == EINVAL) return;
        continue;
      }
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[256];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      }
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

// The host's pipes: a failure ends the benchmark.
void writeFull(int fd, const std::string& data) {
  if (!tarvix::bench::writeFull(fd, data)) die("write to the host");
}

std::string readReply(int fd) {
  std::string body = tarvix::bench::readReply(fd);
  if (body.empty()) die("the host ended early");
  return body;
}

// VmRSS of a process in MiB (0 when unreadable).
double residentMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// The running (not zombie) children of `parent`.
std::vector<int> childrenOf(int parent) {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(pid);
  }
  closedir(proc);
  return out;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

class Host {
 public:
  Host(const std::string& exe, const std::vector<std::string>& env, int port, std::string pacUrl)
      : port_(port), pacUrl_(std::move(pacUrl)) {
    const tarvix::bench::Child child = tarvix::bench::spawnOverPipes({exe, kCaller}, env);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
  }

  ~Host() {
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the host did not exit cleanly");
  }

  int pid() const { return pid_; }

  // Seconds per probe over `probes` probes, `inFlight` outstanding at a time.
  double run(bool pac, int probes, int inFlight) {
    const auto start = Clock::now();
    int sent = 0, received = 0;
    for (; sent < std::min(inFlight, probes); ++sent) writeFull(in_, request(pac));
    while (received < probes) {
      const std::string reply = readReply(out_);
      ++received;
      if (reply.find(R"("ok":true)") == std::string::npos ||
          reply.find(R"("protocol":"TLS 1.3")") == std::string::npos) {
        die("a probe failed: " + reply);
      }
      if (sent < probes) {
        writeFull(in_, request(pac));
        ++sent;
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / probes;
  }

 private:
  std::string request(bool pac) {
    char id[40];
    std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012x", ++counter_);
    const std::string route =
        pac ? R"({"mode":"pac","pacUrl":")" + pacUrl_ + R"(","allowDirect":true})"
            : R"({"mode":"direct","allowDirect":true})";
    return tarvix::framed(R"({"version":2,"id":")" + std::string(id) +
                          R"(","op":"probe","origin":"https://localhost:)" + std::to_string(port_) +
                          R"(","allowOrigins":["https://localhost:*"],"timeoutMs":10000,"route":)" +
                          route + "}");
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_;
  std::string pacUrl_;
  int counter_ = 0;
};

struct Summary {
  double median, min, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The helpers of `host` and their resident memory.
void reportHelpers(const Host& host, const char* when) {
  double total = 0;
  const std::vector<int> helpers = childrenOf(host.pid());
  for (int pid : helpers) total += residentMiB(pid);
  std::printf("%-34s %zu helper(s), %6.2f MiB resident (host itself %.2f MiB)\n", when,
              helpers.size(), total, residentMiB(host.pid()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tarvix-host> <tarvix-pac> [pairs] [probes] [starts] [idle seconds]\n",
                 argv[0]);
    return 2;
  }
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 7;
  const int probes = argc > 4 ? std::atoi(argv[4]) : 100;
  const int starts = argc > 5 ? std::atoi(argv[5]) : 7;
  const int idleSeconds = argc > 6 ? std::atoi(argv[6]) : 5;
  if (pairs < 1 || probes < 1 || starts < 1 || idleSeconds < 0) die("bad arguments");

  char tmpl[] = "/tmp/tarvix-pac-host-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  fs::create_directories(dir + "/pki");
  tarvix::peers::TestPki pki(dir + "/pki");
  const tarvix::peers::CertFiles& leaf = pki.issue("localhost");
  TlsServer server(leaf.cert, leaf.key, 2 * kInFlight);
  tarvix::e2e::PacServer scripts;
  if (!scripts.started()) die("no script server");
  scripts.put("p.pac", tarvix::bench::kScript);

  fs::copy_file(argv[1], dir + "/tarvix-host");
  fs::copy_file(argv[2], dir + "/tarvix-pac");
  fs::permissions(dir + "/tarvix-host", fs::perms(0755));
  fs::permissions(dir + "/tarvix-pac", fs::perms(0755));
  std::ofstream(dir + "/native-host.json") << R"({"allowed_origins":[")" << kCaller << "\"]}";
  std::vector<std::string> env{"TARVIX_MACHINE_REGISTRY=" + dir + "/registry",
                               "LOCALAPPDATA=" + dir + "/data", "PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : pki.trustEnv()) env.push_back(name + "=" + value);
  {
    const std::string cmd = "TARVIX_MACHINE_REGISTRY=" + dir + "/registry " + dir +
                            "/tarvix-host --initialize-device-id";
    if (std::system(cmd.c_str()) != 0) die("cannot initialise the device id");
  }
  const std::string exe = dir + "/tarvix-host";
  const std::string pacUrl = scripts.url("p.pac");

  std::printf("PAC probes through the host: %s, load average %s\n", argv[1], loadAverage().c_str());
  std::vector<double> firstPac, firstDirect;
  for (int i = 0; i < starts; ++i) {
    Host host(exe, env, server.port(), pacUrl);
    host.run(false, 1, 1);
    firstDirect.push_back(host.run(false, 1, 1) * 1e3);
    firstPac.push_back(host.run(true, 1, 1) * 1e3);
  }
  const Summary fp = summarise(firstPac), fd = summarise(firstDirect);
  std::printf(
      "first evaluation after host start (%d starts): PAC probe median %.2f ms "
      "(min %.2f, max %.2f); direct probe before it median %.2f ms (min %.2f, max %.2f)\n",
      starts, fp.median, fp.min, fp.max, fd.median, fd.min, fd.max);

  {
    Host host(exe, env, server.port(), pacUrl);
    host.run(false, 1, 1);
    host.run(true, 1, 1);
    std::printf("%-5s %-10s %11s %11s %10s\n", "pair", "case", "direct ms/p", "PAC ms/p",
                "added ms");
    std::vector<double> added[2];
    for (int p = 0; p < pairs; ++p) {
      for (int which = 0; which < 2; ++which) {
        const int inFlight = which == 0 ? 1 : kInFlight;
        double direct, pac;
        if (p % 2 == 0) {
          direct = host.run(false, probes, inFlight);
          pac = host.run(true, probes, inFlight);
        } else {
          pac = host.run(true, probes, inFlight);
          direct = host.run(false, probes, inFlight);
        }
        added[which].push_back((pac - direct) * 1e3);
        std::printf("%-5d %-10s %11.3f %11.3f %10.3f\n", p + 1, which == 0 ? "seq" : "4-at-once",
                    direct * 1e3, pac * 1e3, (pac - direct) * 1e3);
        std::fflush(stdout);
      }
    }
    const Summary s = summarise(added[0]), c = summarise(added[1]);
    std::printf("added by PAC, one at a time: median %.3f ms  min %.3f  max %.3f\n", s.median,
                s.min, s.max);
    std::printf("added by PAC, %d at a time:   median %.3f ms  min %.3f  max %.3f\n", kInFlight,
                c.median, c.min, c.max);
    reportHelpers(host, "right after the last probe:");
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    char label[64];
    std::snprintf(label, sizeof label, "%d s after the last probe:", idleSeconds);
    reportHelpers(host, label);
  }
  std::printf("load average at the end %s\n", loadAverage().c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  return 0;
}
