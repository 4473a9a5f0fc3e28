// Host benchmarks, each measured side by side with its reference in one run.
//
//   host_bench <tarvix-host> <floor_host> [cold-start iterations] [requests]
//
// Cold start: start the program, send one status request, read the reply,
// close stdin, wait for the exit; tarvix-host against the minimal C host.
// Throughput: status requests written back to back on one connection, busy
// replies counted too, and the host's peak resident memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

std::string frame(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + body;
}

struct Child {
  pid_t pid;
  int in;
  int out;
};

Child spawn(const std::string& exe, const std::vector<std::string>& env) {
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(kCaller), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  return {pid, inPipe[1], outPipe[0]};
}

bool readFull(int fd, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = read(fd, buf + have, n - have);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

std::string readReply(int fd) {
  unsigned char h[4];
  if (!readFull(fd, reinterpret_cast<char*>(h), 4)) return "";
  const uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
  std::string body(n, '\0');
  if (!readFull(fd, body.data(), n)) return "";
  return body;
}

double roundTrip(const std::string& exe, const std::vector<std::string>& env,
                 const std::string& request) {
  const auto start = Clock::now();
  Child c = spawn(exe, env);
  writeFull(c.in, request);
  const std::string reply = readReply(c.out);
  close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  close(c.out);
  if (reply.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", exe.c_str());
    std::exit(1);
  }
  return us;
}

struct Stats {
  double median, mean, p90;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / v.size(), v[v.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <tarvix-host> <floor_host> [iterations] [requests]\n", argv[0]);
    return 2;
  }
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 300;
  const int requests = argc > 4 ? std::atoi(argv[4]) : 100000;

  // A scratch installation: the host beside its manifest, and an identity.
  char tmpl[] = "/tmp/tarvix-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  namespace fs = std::filesystem;
  fs::copy_file(argv[1], dir + "/tarvix-host");
  fs::permissions(dir + "/tarvix-host", fs::perms(0755));
  fs::copy_file(argv[2], dir + "/floor_host");
  fs::permissions(dir + "/floor_host", fs::perms(0755));
  std::ofstream(dir + "/native-host.json") << R"({"allowed_origins":[")" << kCaller << "\"]}";
  const std::vector<std::string> env{"TARVIX_MACHINE_REGISTRY=" + dir + "/registry",
                                     "LOCALAPPDATA=" + dir + "/data"};
  {
    const std::string cmd = "TARVIX_MACHINE_REGISTRY=" + dir + "/registry " + dir +
                            "/tarvix-host --initialize-device-id";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  const std::string request =
      frame(R"({"version":2,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","op":"status"})");

  // Cold start, interleaved so both see the same machine state.
  std::vector<double> host, floor;
  for (int i = 0; i < 20; ++i) {  // warm-up
    roundTrip(dir + "/tarvix-host", env, request);
    roundTrip(dir + "/floor_host", env, request);
  }
  for (int i = 0; i < iterations; ++i) {
    host.push_back(roundTrip(dir + "/tarvix-host", env, request));
    floor.push_back(roundTrip(dir + "/floor_host", env, request));
  }
  const Stats h = stats(host), f = stats(floor);
  std::printf("cold start (%d runs each, microseconds)\n", iterations);
  std::printf("  tarvix-host  median %8.0f  mean %8.0f  p90 %8.0f\n", h.median, h.mean, h.p90);
  std::printf("  floor (C)    median %8.0f  mean %8.0f  p90 %8.0f\n", f.median, f.mean, f.p90);
  std::printf("  ratio (median) %.2f\n", h.median / f.median);

  // Throughput on one connection.
  Child c = spawn(dir + "/tarvix-host", env);
  std::string all;
  all.reserve(request.size() * static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) all += request;
  const auto start = Clock::now();
  std::thread writer([&] {
    writeFull(c.in, all);
    close(c.in);
  });
  int replies = 0, busy = 0;
  for (;;) {
    const std::string r = readReply(c.out);
    if (r.empty()) break;
    ++replies;
    if (r.find("native_capacity") != std::string::npos) ++busy;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  int status = 0;
  rusage usage{};
  wait4(c.pid, &status, 0, &usage);
  std::printf("throughput: %d requests, %d replies (%d busy) in %.3f s = %.0f replies/s\n",
              requests, replies, busy, seconds, replies / seconds);
  std::printf("peak resident memory of the host: %.2f MiB (exit status %d)\n",
              usage.ru_maxrss / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  fs::remove_all(dir);
  return replies == requests ? 0 : 1;
}
