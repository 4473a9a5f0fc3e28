// Append benchmarks, each beside its floor in the same run:
//  - worst case: 8 rotated reports and an active report of about 8 MiB each,
//    lines of about 1 KiB, the batch in none of them; an append request sent
//    to the real host over a pipe, each paired with `cat` of the same files
//    to /dev/null run just before it (also the append called in this process,
//    and a plain read loop in this process);
//  - durable append on a small report through the host, each append paired
//    with its floor: a status round trip through the same host plus a write
//    and fdatasync of the same bytes on the same disk; 5 runs.
//
// Usage: bench_report DIR HOST  (DIR on the disk to measure, emptied first;
// HOST the built tarvix-host). TARVIX_BENCH_DURABLE_ONLY set: only the
// durable append.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_pipes.h"
#include "platform/files.h"
#include "report/append.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvix::RequestContext;

constexpr const char* kReporter = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

std::string uuid(long n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012ld", n);
  return text;
}

// A batch whose report line is about `size` bytes.
std::string batchText(long n, size_t size) {
  std::string head = "{\"schemaVersion\":1,\"batchId\":\"" + uuid(n) + "\",\"reporterId\":\"" +
                     kReporter + "\",\"events\":[{\"eventId\":\"" + uuid(n + 1) +
                     "\",\"type\":\"observation\",\"detail\":\"";
  const std::string tail = "\"}]}";
  if (head.size() + tail.size() + 1 < size) head.append(size - head.size() - tail.size() - 1, 'x');
  return head + tail;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeFile(const fs::path& path, size_t bytes, long firstId) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(2);
  size_t written = 0;
  for (long n = firstId; written + 1100 < bytes; n += 2) {
    const std::string line = batchText(n, 1024) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

tarvix::Status append(tarvix::platform::Files& files, const std::string& batch) {
  tarvix::report::AppendSettings settings;
  settings.filename = "reports.jsonl";
  settings.retentionDays = 30;
  settings.batch = batch;
  return tarvix::report::appendBatch(RequestContext::background(), files, "Tarvix/Reports",
                                     settings);
}

double catSeconds(const std::vector<std::string>& paths) {
  std::vector<char*> argv{const_cast<char*>("cat")};
  for (const std::string& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) std::exit(3);
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

double readSeconds(const std::vector<std::string>& paths) {
  static std::vector<char> buf(262145);
  const auto start = Clock::now();
  for (const std::string& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  return seconds(Clock::now() - start);
}

// A host process started once, served over a pair of pipes.
class Host {
 public:
  Host(const fs::path& root, const std::string& binary, const fs::path& data) {
    const fs::path bin = root / "host";
    fs::create_directories(bin);
    exe_ = (bin / "tarvix-host").string();
    fs::copy_file(binary, exe_, fs::copy_options::overwrite_existing);
    fs::permissions(exe_, fs::perms(0755));
    std::ofstream(bin / "native-host.json") << R"({"allowed_origins":[")" << kCaller << "\"]}";
    const tarvix::bench::Child child = tarvix::bench::spawnOverPipes(
        {exe_, kCaller}, {"LOCALAPPDATA=" + data.string(),
                          "TARVIX_MACHINE_REGISTRY=" + (root / "registry").string()});
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
  }
  ~Host() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  // Sends one append and returns its reply.
  std::string append(long requestNumber, const std::string& batch,
                     const std::string& filename = "reports.jsonl") {
    return exchange(requestNumber, R"("op":"append","filename":")" + filename +
                                       R"(","retentionDays":30,"batch":)" + batch);
  }

  // Sends one status request and returns its reply.
  std::string status(long requestNumber) { return exchange(requestNumber, R"("op":"status")"); }

 private:
  std::string exchange(long requestNumber, const std::string& members) {
    char id[40];
    std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012ld", requestNumber);
    const std::string body = std::string(R"({"version":2,"id":")") + id + "\"," + members + "}";
    if (!tarvix::bench::writeFull(in_, tarvix::framed(body))) std::exit(7);
    std::string reply = tarvix::bench::readReply(out_);
    if (reply.empty()) std::exit(7);
    return reply;
  }

  std::string exe_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

void worstCase(const fs::path& root, tarvix::platform::Files& files, const std::string& host) {
  const fs::path dir = root / "worst/Tarvix/Reports";
  fs::create_directories(dir);
  ::setenv("LOCALAPPDATA", (root / "worst").c_str(), 1);
  const auto now = files.now();
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    const fs::path p =
        dir /
        ("reports." + tarvix::report::rotationStamp(now - std::chrono::hours(i + 1)) + ".jsonl");
    writeFile(p, 8388608 - 4096, 1000000L * (i + 1));
    paths.push_back(p.string());
  }
  const fs::path active = dir / "reports.jsonl";
  writeFile(active, 8388608 - 128 * 1024, 9000000);
  paths.push_back(active.string());
  size_t total = 0;
  for (const std::string& p : paths) total += fs::file_size(p);

  constexpr int kRuns = 15;
  std::vector<double> appendTimes, catTimes, readTimes, hostTimes, hostCatTimes, ratios;
  catSeconds(paths);  // warm the page cache
  readSeconds(paths);
  for (int run = 0; run < kRuns; ++run) {
    catTimes.push_back(catSeconds(paths));
    readTimes.push_back(readSeconds(paths));
    const std::string batch = batchText(50000000L + 2 * run, 1024);
    const auto start = Clock::now();
    const tarvix::Status s = append(files, batch);
    appendTimes.push_back(seconds(Clock::now() - start));
    if (!s.ok()) {
      std::fprintf(stderr, "append failed: %s\n", s.message().c_str());
      std::exit(4);
    }
  }
  {
    Host process(root, host, root / "worst");
    process.append(1, batchText(60000000L, 1024));  // warm-up: start-up and first scan
    for (int run = 0; run < kRuns; ++run) {
      const double c = catSeconds(paths);
      const auto start = Clock::now();
      const std::string reply = process.append(run + 2, batchText(60000002L + 2 * run, 1024));
      const double h = seconds(Clock::now() - start);
      if (reply.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "host append failed: %s\n", reply.c_str());
        std::exit(4);
      }
      hostCatTimes.push_back(c);
      hostTimes.push_back(h);
      ratios.push_back(h / c);
    }
  }
  const double a = median(appendTimes), c = median(catTimes), r = median(readTimes);
  std::printf("worst-case append: 9 files, %.1f MiB, lines of ~1 KiB, %d runs (medians)\n",
              static_cast<double>(total) / 1048576.0, kRuns);
  std::printf("  host over a pipe, each run paired with cat just before it:\n");
  std::printf("    host append: %8.2f ms   cat: %8.2f ms   ratio of medians %.2f\n",
              median(hostTimes) * 1e3, median(hostCatTimes) * 1e3,
              median(hostTimes) / median(hostCatTimes));
  std::sort(ratios.begin(), ratios.end());
  std::printf("    per-pair ratio host/cat: min %.2f  median %.2f  max %.2f\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
  std::printf("    pairs (host ms / cat ms):");
  for (size_t i = 0; i < hostTimes.size(); ++i) {
    std::printf(" %.1f/%.1f", hostTimes[i] * 1e3, hostCatTimes[i] * 1e3);
  }
  std::printf("\n");
  std::printf("  in process (scan 9 files + write + fdatasync): %8.2f ms\n", a * 1e3);
  std::printf("  floor: cat of the same files to /dev/null:     %8.2f ms   ratio %.2f\n", c * 1e3,
              a / c);
  std::printf("  plain read loop in this process:               %8.2f ms   ratio %.2f\n", r * 1e3,
              a / r);
}

// Durable append on a small report, through the host, against its floor:
// a status round trip through the same host plus a write and fdatasync of
// the same number of bytes to a file in the report directory (same disk,
// same file system, growing the same way). Each run starts a host and fills
// kSegments small reports, each from empty to kPairs lines (about 30 KB),
// every one beside a floor file of its own; appends and floor operations
// alternate one by one, the order switching every pair, so that both sides
// see the same disk and machine load.
void durable(const fs::path& root, const std::string& hostBinary) {
  constexpr int kRuns = 5;
  constexpr int kSegments = 3;
  constexpr int kPairs = 100;
  constexpr int kWarmUp = 3;
  const size_t lineSize = batchText(1, 300).size() + 1;
  const std::string block(lineSize, 'x');
  std::printf(
      "durable append on a small report through the host: %d runs of %d reports filled from "
      "empty with %d appends of %zu-byte lines, each append paired with its floor (status round "
      "trip + pwrite + fdatasync of %zu bytes in the report directory)\n",
      kRuns, kSegments, kPairs, lineSize, lineSize);
  std::vector<double> runRatios, runPairRatios;
  for (int run = 0; run < kRuns; ++run) {
    const fs::path data = root / ("durable-" + std::to_string(run));
    const fs::path reports = data / "Tarvix/Reports";
    fs::create_directories(reports);
    Host process(root, hostBinary, data);
    long request = 1;
    long batchNumber = 80000000L + 1000000L * run;
    std::vector<double> appends, floors;
    for (int segment = 0; segment < kSegments; ++segment) {
      const std::string report = "small-" + std::to_string(segment) + ".jsonl";
      const fs::path floorPath = reports / ("floor-" + std::to_string(segment) + ".bin");
      const int fd = ::open(floorPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) std::exit(5);
      off_t floorOffset = 0;
      const auto appendOnce = [&] {
        const auto start = Clock::now();
        const std::string reply = process.append(request++, batchText(batchNumber, 300), report);
        const double took = seconds(Clock::now() - start);
        batchNumber += 2;
        if (reply.find("\"ok\":true") == std::string::npos) {
          std::fprintf(stderr, "host append failed: %s\n", reply.c_str());
          std::exit(4);
        }
        return took;
      };
      const auto floorOnce = [&] {
        const auto start = Clock::now();
        const std::string reply = process.status(request++);
        if (::pwrite(fd, block.data(), block.size(), floorOffset) < 0 || ::fdatasync(fd) != 0) {
          std::exit(5);
        }
        const double took = seconds(Clock::now() - start);
        floorOffset += static_cast<off_t>(block.size());
        if (reply.find("\"ok\":true") == std::string::npos) {
          std::fprintf(stderr, "host status failed: %s\n", reply.c_str());
          std::exit(4);
        }
        return took;
      };
      // The report, its lock file and the floor file are made, and their
      // directory entries written, before the measured pairs; those lines
      // count towards the report's size.
      ::fsync(fd);
      for (int i = 0; i < kWarmUp; ++i) {
        appendOnce();
        floorOnce();
      }
      for (int i = 0; i < kPairs; ++i) {
        if (i % 2 == 0) {
          appends.push_back(appendOnce());
          floors.push_back(floorOnce());
        } else {
          floors.push_back(floorOnce());
          appends.push_back(appendOnce());
        }
      }
      ::close(fd);
    }
    const double a = median(appends), f = median(floors);
    // Each append against the floor operation next to it: slow spells of
    // the shared disk fall on both sides of a pair.
    std::vector<double> pairRatios;
    for (size_t i = 0; i < appends.size(); ++i) pairRatios.push_back(appends[i] / floors[i]);
    const double pairRatio = median(pairRatios);
    std::sort(appends.begin(), appends.end());
    std::sort(floors.begin(), floors.end());
    const auto pct = [](const std::vector<double>& v, double p) {
      return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
    };
    double load[3] = {0, 0, 0};
    if (std::FILE* l = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(l, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
      std::fclose(l);
    }
    std::printf(
        "  run %d: append median %7.1f us (p10 %7.1f, p90 %7.1f)   floor median %7.1f us "
        "(p10 %7.1f, p90 %7.1f)   ratio of medians %.2f, median pair ratio %.2f   load %.2f\n",
        run + 1, a * 1e6, pct(appends, 0.1) * 1e6, pct(appends, 0.9) * 1e6, f * 1e6,
        pct(floors, 0.1) * 1e6, pct(floors, 0.9) * 1e6, a / f, pairRatio, load[0]);
    runRatios.push_back(a / f);
    runPairRatios.push_back(pairRatio);
  }
  std::sort(runRatios.begin(), runRatios.end());
  std::sort(runPairRatios.begin(), runPairRatios.end());
  std::printf(
      "  ratio of medians over the runs:    min %.2f  median %.2f  max %.2f (goal: at most 1.3 "
      "in every run)\n",
      runRatios.front(), runRatios[runRatios.size() / 2], runRatios.back());
  std::printf("  median pair ratio over the runs:   min %.2f  median %.2f  max %.2f\n",
              runPairRatios.front(), runPairRatios[runPairRatios.size() / 2], runPairRatios.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR HOST\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  fs::remove_all(root);
  fs::create_directories(root);
  auto files = tarvix::platform::makeFiles();
  if (std::getenv("TARVIX_BENCH_DURABLE_ONLY") == nullptr) worstCase(root, *files, argv[2]);
  durable(root, argv[2]);
  fs::remove_all(root);
  return 0;
}
