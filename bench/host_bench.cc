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

#include "host_pipes.h"

namespace {

using tarvix::framed;
using tarvix::bench::Child;
using tarvix::bench::readFull;
using tarvix::bench::readReply;
using tarvix::bench::spawnOverPipes;
using tarvix::bench::writeFull;

using Clock = std::chrono::steady_clock;
// Serves twice: as the argument each child is started with and as the one origin in the manifest
// that main writes, so the two agree.
constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

double roundTrip(const std::string& exe, const std::vector<std::string>& env,
                 const std::string& request) {
  const auto start = Clock::now();
  Child c = spawnOverPipes({exe, kCaller}, env);
  writeFull(c.in, request);
  const std::string reply = readReply(c.out);
  // The end of its input is what lets the child finish; with this pipe still open, the floor host
  // would wait for another frame and waitpid would never return.
  close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  // Read after waitpid, so that the child's exit is part of the time, and before the checks, which
  // are not.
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

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty. For 300 values
// the median is v[150], the upper of the two middle ones, and p90 is v[270].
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
  // The child's whole environment: it inherits nothing from this process.
  const std::vector<std::string> env{"TARVIX_MACHINE_REGISTRY=" + dir + "/registry",
                                     "LOCALAPPDATA=" + dir + "/data"};
  {
    // Names the same registry folder as env, so that the hosts started later look where this run
    // has worked.
    const std::string cmd = "TARVIX_MACHINE_REGISTRY=" + dir + "/registry " + dir +
                            "/tarvix-host --initialize-device-id";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  const std::string request =
      framed(R"({"version":2,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","op":"status"})");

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
  Child c = spawnOverPipes({dir + "/tarvix-host", kCaller}, env);
  std::string all;
  // The requests are joined before the clock starts, so that building them is not timed.
  all.reserve(request.size() * static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) all += request;
  const auto start = Clock::now();
  // Writing needs its own thread: a pipe holds little, so if this thread wrote everything before
  // reading, the host could block on its full output while this side blocks on the host's full
  // input.
  std::thread writer([&] {
    writeFull(c.in, all);
    // Ends the host's input; once the host has answered and closed its output, readReply returns
    // an empty string and the loop below stops.
    close(c.in);
  });
  int replies = 0, busy = 0;
  for (;;) {
    const std::string r = readReply(c.out);
    if (r.empty()) break;
    ++replies;
    if (r.find("native_capacity") != std::string::npos) ++busy;
  }
  // Runs to the end of the host's output, not to its last reply, so its winding down counts too.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone; getrusage with RUSAGE_CHILDREN would mix in the
  // cold-start children already waited for.
  wait4(c.pid, &status, 0, &usage);
  std::printf("throughput: %d requests, %d replies (%d busy) in %.3f s = %.0f replies/s\n",
              requests, replies, busy, seconds, replies / seconds);
  // Linux gives ru_maxrss in KiB, so 5120 prints as 5.00 MiB. A host ended by a signal shows
  // status -1.
  std::printf("peak resident memory of the host: %.2f MiB (exit status %d)\n",
              usage.ru_maxrss / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  fs::remove_all(dir);
  return replies == requests ? 0 : 1;
}
