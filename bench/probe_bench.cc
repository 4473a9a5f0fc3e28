// Probe overhead, measured side by side with its floor in one run.
//
//   probe_bench <tarvix-host> [pairs] [probes] [in-flight] [chunk]
//
// A TLS 1.3 server runs in this process on loopback (127.0.0.1 and, when it
// can bind, ::1, one port), with a leaf from a test CA made with the openssl
// command; the host and the floor trust that CA alone through SSL_CERT_FILE
// and an empty SSL_CERT_DIR. The server has a pool of threads blocked in
// accept, so it serves many clients at once.
//
// Each pair runs both sides below, first one at a time and then `in-flight`
// at a time, in alternating chunks of `chunk` probes (default 40; the host's
// chunk first in odd pairs, the floor's in even ones), each side's times
// summed over its chunks: on a shared machine whose load changes from second
// to second, both sides then see the same moments.
//  - host: `probes` probe requests of https://localhost:PORT through a copy of
//    the real host beside a manifest that allows the caller, frames over
//    pipes, first one at a time and then `in-flight` at a time; every reply
//    must be ok with protocol "TLS 1.3". The host is started and warmed up
//    with one probe before the clock starts, and kept for the pair.
//  - floor: the same number of bare OpenSSL handshakes with the host's client
//    settings (a fresh SSL_CTX per handshake with the default verify paths,
//    TLS 1.2 minimum, ALPN h2 and http/1.1, SNI, verification with the host
//    name checked, no tickets, no session cache, the name resolved each time,
//    the connection closed without a closure alert), on one thread and then
//    on `in-flight` threads, kept for the pair.
// Reported per pair: wall time per probe and the ratio host / floor, the CPU
// time per probe (the host process's user + system time from the warm-up to
// the end of its last chunk, idle between chunks,
// the floor threads' CPU time; the system part of each in "sys", microseconds
// per probe), and the host's peak resident memory (VmHWM)
// after the concurrent run; then the median, minimum and maximum ratio over
// the pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_pipes.h"
#include "peers/pki.h"

namespace {

using tarvix::framed;
using tarvix::bench::Child;
using tarvix::bench::readFull;
using tarvix::bench::readReply;
using tarvix::bench::spawnOverPipes;
using tarvix::bench::writeFull;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "probe_bench: %s\n", what.c_str());
  std::exit(1);
}

struct CpuTime {
  double user = 0;
  double system = 0;
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

CpuTime threadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {seconds(u.ru_utime), seconds(u.ru_stime)};
}

// ---------------------------------------------------------------------------
// The server.

class TlsServer {
 public:
  TlsServer(const std::string& certFile, const std::string& keyFile, int threadsPerSocket) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      die("server context");
    }
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_alpn_select_cb(ctx_, selectAlpn, nullptr);

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd4 = listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET);
    if (fd4 < 0) die("cannot listen on 127.0.0.1");
    socklen_t len = sizeof v4;
    getsockname(fd4, reinterpret_cast<sockaddr*>(&v4), &len);
    port_ = ntohs(v4.sin_port);
    listeners_.push_back(fd4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<uint16_t>(port_));
    if (const int fd6 = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, AF_INET6); fd6 >= 0)
      listeners_.push_back(fd6);
    for (int fd : listeners_)
      for (int i = 0; i < threadsPerSocket; ++i) threads_.emplace_back([this, fd] { serve(fd); });
  }

  ~TlsServer() {
    stopping_ = true;
    for (int fd : listeners_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    for (int fd : listeners_) close(fd);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  bool dualStack() const { return listeners_.size() == 2; }
  long handshakes() const { return handshakes_.load(); }
  long failures() const { return failures_.load(); }

 private:
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen,
                        const unsigned char* in, unsigned inLen, void*) {
    static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, kOffer, sizeof kOffer - 1, in, inLen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  static int listenOn(sockaddr* addr, socklen_t len, int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, addr, len) != 0 || listen(fd, 256) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void serve(int listener) {
    while (!stopping_) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_ || errno == EINVAL) return;
        continue;
      }
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        // The client closes after the handshake, without a closure alert.
        char buf[256];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      } else {
        ++failures_;
      }
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int port_ = 0;
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> handshakes_{0};
  std::atomic<long> failures_{0};
};

// ---------------------------------------------------------------------------
// The floor: one bare handshake with the host's client settings.

bool bareHandshake(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return false;

  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  bool ok = c != nullptr && SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_default_verify_paths(c) == 1;
  SSL* ssl = nullptr;
  if (ok) {
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(c);
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    ok = ssl != nullptr && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.c_str(), host.size()) == 1 &&
         SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1) == 0 && SSL_set_fd(ssl, fd) == 1;
  }
  if (ok) {
    SSL_set_quiet_shutdown(ssl, 1);
    ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK &&
         SSL_version(ssl) == TLS1_3_VERSION;
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(c);
  close(fd);
  return ok;
}

struct Run {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double systemSeconds = 0;  // the part of cpuSeconds spent in the kernel
  int failures = 0;
  double peakMiB = 0;  // host only: VmHWM after the run
  int busy = 0;        // host only: "busy" replies, sent again
};

Run floorRun(const std::string& port, int probes, int threads) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<CpuTime> cpu(static_cast<size_t>(threads));
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const CpuTime cpu0 = threadCpu();
      while (next.fetch_add(1) < probes) {
        if (!bareHandshake("localhost", port)) ++failures;
      }
      const CpuTime cpu1 = threadCpu();
      cpu[static_cast<size_t>(t)] = {cpu1.user - cpu0.user, cpu1.system - cpu0.system};
    });
  }
  for (std::thread& th : pool) th.join();
  Run r;
  r.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const CpuTime& c : cpu) {
    r.cpuSeconds += c.user + c.system;
    r.systemSeconds += c.system;
  }
  r.failures = failures;
  return r;
}

// The floor's threads kept for a whole pair, so that a chunk does not pay for
// starting them: each chunk hands every thread a share of the handshakes.
class FloorPool {
 public:
  FloorPool(std::string port, int threads) : port_(std::move(port)), cpu_(threads) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { loop(t); });
  }
  ~FloorPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // `probes` handshakes on all threads; wall and thread CPU time.
  Run run(int probes) {
    std::unique_lock<std::mutex> lock(mu_);
    next_ = 0;
    limit_ = probes;
    failures_ = 0;
    running_ = static_cast<int>(threads_.size());
    ++generation_;
    const auto start = Clock::now();
    cv_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
    Run r;
    r.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const CpuTime& c : cpu_) {
      r.cpuSeconds += c.user + c.system;
      r.systemSeconds += c.system;
    }
    r.failures = failures_;
    return r;
  }

 private:
  void loop(int t) {
    int seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      lock.unlock();
      const CpuTime cpu0 = threadCpu();
      int failed = 0;
      while (next_.fetch_add(1) < limit_) {
        if (!bareHandshake("localhost", port_)) ++failed;
      }
      const CpuTime cpu1 = threadCpu();
      lock.lock();
      cpu_[static_cast<size_t>(t)] = {cpu1.user - cpu0.user, cpu1.system - cpu0.system};
      failures_ += failed;
      if (--running_ == 0) done_.notify_all();
    }
  }

  const std::string port_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::vector<std::thread> threads_;
  std::vector<CpuTime> cpu_;  // Guarded by mu_.
  std::atomic<int> next_{0};
  int limit_ = 0;          // Set under mu_ before a run starts.
  int failures_ = 0;       // Guarded by mu_.
  int running_ = 0;        // Guarded by mu_.
  int generation_ = 0;     // Guarded by mu_.
  bool stopping_ = false;  // Guarded by mu_.
};

// ---------------------------------------------------------------------------
// The host, driven over pipes.

// User and system time of a process so far, from /proc/<pid>/stat.
CpuTime processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14, 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// VmHWM of a process in MiB (0 when unreadable).
double peakResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0f8fad5b-d9cb-469f-a165-%012x", n);
  return buf;
}

class HostDriver {
 public:
  HostDriver(std::string exe, std::vector<std::string> env, int port)
      : exe_(std::move(exe)), env_(std::move(env)), port_(port) {}

  int busyReplies() const { return busy_; }

  // Starts a host and sends one probe through it (the warm-up).
  void start() {
    child_ = spawnOverPipes({exe_, kCaller}, env_);
    writeFull(child_.in, request());
    if (!goodReply(readReply(child_.out))) die("the warm-up probe failed");
    cpu0_ = processCpu(child_.pid);
    busyBefore_ = busy_;
    failures_ = 0;
    wall_ = 0;
  }

  // `probes` probes, `inFlight` at a time; adds their wall time to the run.
  void chunk(int probes, int inFlight) {
    const auto start = Clock::now();
    int sent = 0, received = 0;
    for (; sent < std::min(inFlight, probes); ++sent) writeFull(child_.in, request());
    while (received < probes) {
      const std::string reply = readReply(child_.out);
      if (reply.empty()) die("the host ended early");
      if (reply.find(R"("gap":"native_capacity")") != std::string::npos) {
        // Answered "busy" though no more than inFlight were outstanding:
        // counted, and sent again.
        ++busy_;
        writeFull(child_.in, request());
        continue;
      }
      ++received;
      if (!goodReply(reply)) {
        if (++failures_ <= 3) std::fprintf(stderr, "bad reply: %s\n", reply.c_str());
      }
      if (sent < probes) {
        writeFull(child_.in, request());
        ++sent;
      }
    }
    wall_ += std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Ends the host. Its CPU time counts from the warm-up to here: between
  // chunks it has nothing to do.
  Run finish() {
    Run r;
    r.wallSeconds = wall_;
    const CpuTime cpu1 = processCpu(child_.pid);
    r.cpuSeconds = cpu1.user + cpu1.system - cpu0_.user - cpu0_.system;
    r.systemSeconds = cpu1.system - cpu0_.system;
    r.peakMiB = peakResidentMiB(child_.pid);
    r.failures = failures_;
    r.busy = busy_ - busyBefore_;
    close(child_.in);
    int status = 0;
    waitpid(child_.pid, &status, 0);
    close(child_.out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the host did not exit cleanly");
    return r;
  }

  Run run(int probes, int inFlight) {
    start();
    chunk(probes, inFlight);
    return finish();
  }

 private:
  std::string request() {
    return framed(R"({"version":2,"id":")" + uuid(++counter_) +
                  R"(","op":"probe","origin":"https://localhost:)" + std::to_string(port_) +
                  R"(","allowOrigins":["https://localhost:*"],"timeoutMs":5000,)" +
                  R"("route":{"mode":"direct","allowDirect":true}})");
  }
  static bool goodReply(const std::string& reply) {
    return reply.find(R"("ok":true)") != std::string::npos &&
           reply.find(R"("protocol":"TLS 1.3")") != std::string::npos;
  }

  std::string exe_;
  std::vector<std::string> env_;
  int port_;
  int counter_ = 0;
  int busy_ = 0;
  Child child_{};
  CpuTime cpu0_;
  int busyBefore_ = 0;
  int failures_ = 0;
  double wall_ = 0;
};

// One pair: `probes` through the host and as many bare handshakes, in chunks
// of `chunkSize` that alternate (the host first in even pairs, the floor
// first in odd ones), so that both sides see the same moments of a machine
// whose load changes from second to second.
void pairRun(HostDriver& host, const std::string& port, int probes, int threads, int chunkSize,
             bool hostFirst, Run& h, Run& f) {
  FloorPool floor(port, threads);
  host.start();
  f = Run();
  for (int done = 0; done < probes;) {
    const int n = std::min(chunkSize, probes - done);
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == hostFirst) {
        host.chunk(n, threads);
      } else {
        const Run part = floor.run(n);
        f.wallSeconds += part.wallSeconds;
        f.cpuSeconds += part.cpuSeconds;
        f.systemSeconds += part.systemSeconds;
        f.failures += part.failures;
      }
    }
    done += n;
  }
  h = host.finish();
}

struct Summary {
  double median, min, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tarvix-host> [pairs] [probes] [in-flight] [chunk]\n", argv[0]);
    return 2;
  }
  // "--profile N": N sequential probes through the host, then N floor
  // handshakes, once each, for a profiler that follows children (valgrind
  // --tool=callgrind --trace-children=yes).
  const bool profile = argc > 2 && std::string(argv[2]) == "--profile";
  if (profile) argv[2] = argv[1];  // the remaining arguments shift by one
  if (profile) ++argv, --argc;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int probes = argc > 3 ? std::atoi(argv[3]) : 200;
  const int inFlight = argc > 4 ? std::atoi(argv[4]) : 8;
  const int chunkSize = argc > 5 ? std::atoi(argv[5]) : 40;
  if (pairs < 1 || probes < 1 || inFlight < 1 || chunkSize < 1) die("bad arguments");

  char tmpl[] = "/tmp/tarvix-probe-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  fs::create_directories(dir + "/pki");
  tarvix::peers::TestPki pki(dir + "/pki");
  const tarvix::peers::CertFiles& leaf = pki.issue("localhost");
  // The floor, in this process, trusts the test CA alone, like the host.
  for (const auto& [name, value] : pki.trustEnv()) setenv(name.c_str(), value.c_str(), 1);

  // The server runs in a child process, so that its OpenSSL state and its
  // threads share nothing with the floor's.
  int toServer[2], fromServer[2];
  if (pipe2(toServer, O_CLOEXEC) != 0 || pipe2(fromServer, O_CLOEXEC) != 0) die("pipe");
  const pid_t serverPid = fork();
  if (serverPid < 0) die("fork");
  if (serverPid == 0) {
    close(toServer[1]);
    close(fromServer[0]);
    int exitCode = 0;
    {
      TlsServer server(leaf.cert, leaf.key, 2 * inFlight);
      const int info[2] = {server.port(), server.dualStack() ? 1 : 0};
      if (write(fromServer[1], info, sizeof info) != sizeof info) _exit(1);
      char ignored;
      while (read(toServer[0], &ignored, 1) > 0) {
      }
      std::printf("server: %ld handshakes, %ld failed\n", server.handshakes(), server.failures());
      std::fflush(stdout);
      exitCode = server.failures() == 0 ? 0 : 1;
    }
    _exit(exitCode);
  }
  close(toServer[0]);
  close(fromServer[1]);
  int info[2] = {0, 0};
  if (!readFull(fromServer[0], reinterpret_cast<char*>(info), sizeof info)) die("no server");
  const int serverPort = info[0];
  const bool dualStack = info[1] != 0;
  const std::string port = std::to_string(serverPort);

  fs::copy_file(argv[1], dir + "/tarvix-host");
  fs::permissions(dir + "/tarvix-host", fs::perms(0755));
  std::ofstream(dir + "/native-host.json") << R"({"allowed_origins":[")" << kCaller << "\"]}";
  std::vector<std::string> env{"TARVIX_MACHINE_REGISTRY=" + dir + "/registry",
                               "LOCALAPPDATA=" + dir + "/data"};
  for (const auto& [name, value] : pki.trustEnv()) env.push_back(name + "=" + value);
  {
    const std::string cmd = "TARVIX_MACHINE_REGISTRY=" + dir + "/registry " + dir +
                            "/tarvix-host --initialize-device-id";
    if (std::system(cmd.c_str()) != 0) die("cannot initialise the device id");
  }
  HostDriver host(dir + "/tarvix-host", env, serverPort);

  // Warm-up of the floor path and the server.
  for (int i = 0; i < 20; ++i)
    if (!bareHandshake("localhost", port)) die("the floor's warm-up handshake failed");

  if (profile) {
    const Run h = host.run(pairs, 1);
    const Run f = floorRun(port, pairs, 1);
    std::printf("profile run: %d probes, host %.0f us each, floor %.0f us each, %d failed\n", pairs,
                h.wallSeconds * 1e6 / pairs, f.wallSeconds * 1e6 / pairs, h.failures + f.failures);
    close(toServer[1]);
    waitpid(serverPid, nullptr, 0);
    fs::remove_all(dir);
    return h.failures + f.failures == 0 ? 0 : 1;
  }
  std::printf(
      "probe overhead: %d probes per run in alternating chunks of %d, %d pairs, server on port "
      "%s (%s)\n",
      probes, chunkSize, pairs, port.c_str(), dualStack ? "127.0.0.1 and ::1" : "127.0.0.1 only");
  std::printf("%-5s %-10s %10s %10s %6s %10s %11s %6s %9s %9s %8s %5s\n", "pair", "case",
              "host us/p", "floor us/p", "ratio", "host cpu/p", "floor cpu/p", "cpu x", "host sys",
              "floor sys", "host MiB", "busy");
  std::vector<double> seqRatio, concRatio, seqCpu, concCpu, peak;
  int failures = 0;
  for (int p = 0; p < pairs; ++p) {
    for (int which = 0; which < 2; ++which) {
      const int threads = which == 0 ? 1 : inFlight;
      Run h, f;
      pairRun(host, port, probes, threads, chunkSize, p % 2 == 0, h, f);
      failures += h.failures + f.failures;
      const double hus = h.wallSeconds * 1e6 / probes, fus = f.wallSeconds * 1e6 / probes;
      const double hcpu = h.cpuSeconds * 1e6 / probes, fcpu = f.cpuSeconds * 1e6 / probes;
      (which == 0 ? seqRatio : concRatio).push_back(hus / fus);
      (which == 0 ? seqCpu : concCpu).push_back(hcpu / fcpu);
      if (which == 1) peak.push_back(h.peakMiB);
      char label[32];
      std::snprintf(label, sizeof label, which == 0 ? "seq" : "%d-at-once", inFlight);
      std::printf("%-5d %-10s %10.0f %10.0f %6.2f %10.0f %11.0f %6.2f %9.0f %9.0f %8.2f %5d\n",
                  p + 1, label, hus, fus, hus / fus, hcpu, fcpu, hcpu / fcpu,
                  h.systemSeconds * 1e6 / probes, f.systemSeconds * 1e6 / probes, h.peakMiB,
                  h.busy);
      std::fflush(stdout);
    }
  }
  const Summary s = summarise(seqRatio), c = summarise(concRatio);
  const Summary sc = summarise(seqCpu), cc = summarise(concCpu), m = summarise(peak);
  std::printf("wall ratio host/floor, sequential:  median %.2f  min %.2f  max %.2f\n", s.median,
              s.min, s.max);
  std::printf("wall ratio host/floor, %d at once:   median %.2f  min %.2f  max %.2f\n", inFlight,
              c.median, c.min, c.max);
  std::printf("cpu ratio host/floor, sequential:   median %.2f  min %.2f  max %.2f\n", sc.median,
              sc.min, sc.max);
  std::printf("cpu ratio host/floor, %d at once:    median %.2f  min %.2f  max %.2f\n", inFlight,
              cc.median, cc.min, cc.max);
  std::printf("host peak resident memory (VmHWM) with %d in flight: median %.2f MiB, max %.2f\n",
              inFlight, m.median, m.max);
  std::printf("failed probes or handshakes: %d; busy replies resent: %d\n", failures,
              host.busyReplies());
  std::fflush(stdout);
  close(toServer[1]);
  int status = 0;
  waitpid(serverPid, &status, 0);
  fs::remove_all(dir);
  return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
