// The PAC helper's sandbox applied to a child of the test: what it refuses,
// and that what an evaluation does still works inside it.
#include "pac_helper/sandbox_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tarvix::pachelper {
namespace {

// A home folder with a private key and the desktop settings' keyfile.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/tarvix-sandbox-XXXXXX";
    path_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
    write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    write(".config/glib-2.0/settings/keyfile", "[system/proxy]\nmode='auto'\n");
  }
  ~TempHome() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::system(("mkdir -p '" + file.substr(0, file.rfind('/')) + "'").c_str());
    std::ofstream(file) << content;
  }

 private:
  std::string path_;
};

// The sandbox inputs of this process with its settings in `home`.
SandboxInputs inputsWithHome(const std::string& home) {
  SandboxInputs in = currentSandboxInputs();
  in.userConfigDir = home + "/.config";
  in.userDataDir = home + "/.local/share";
  in.userRuntimeDir = home + "/.cache";
  return in;
}

// How a child that locked itself down and then ran `attempt` ended:
// "exit N" with what `attempt` returned, or "signal N".
std::string inLockedDownChild(const SandboxInputs& inputs, const std::function<int()>& attempt) {
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const StatusOr<SandboxReport> report = lockDown(inputs);
    if (!report.ok()) ::_exit(100);
    ::_exit(attempt());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// 0 when `path` opens for reading and reads, errno otherwise.
int readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char c;
  const ssize_t n = ::read(fd, &c, 1);
  const int e = errno;
  ::close(fd);
  return n >= 0 ? 0 : e;
}

const std::string kKilled = "signal " + std::to_string(SIGSYS);
const std::string kDenied = "exit " + std::to_string(EACCES);
const std::string kDone = "exit 0";

TEST(PacSandbox, RefusesWhatAnEvaluationDoesNotNeed) {
  TempHome home;
  ASSERT_FALSE(home.path().empty());
  const SandboxInputs inputs = inputsWithHome(home.path());
  const std::string secret = home.path() + "/.ssh/id_ed25519";
  const std::string created = home.path() + "/created";
  const bool landlock = landlockAbi() > 0;
  const struct {
    const char* name;
    std::function<int()> attempt;
    std::string want;
    bool needsLandlock;
  } cases[] = {
      // Files: nothing outside the allowed trees is read, nothing is written.
      {"read a private key in the home", [&] { return readFile(secret); }, kDenied, true},
      {"read a system file outside the set", [] { return readFile("/etc/passwd"); }, kDenied, true},
      {"list the home", [&] { return readFile(home.path()); }, kDenied, true},
      {"create a file",
       [&] {
         const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         return fd < 0 ? errno : 0;
       },
       kDenied, false},
      {"open an existing file for writing",
       [&] {
         const int fd = ::open(secret.c_str(), O_RDWR | O_CLOEXEC);
         return fd < 0 ? errno : 0;
       },
       kDenied, false},
      {"truncate on open",
       [&] { return ::open(secret.c_str(), O_RDONLY | O_TRUNC) < 0 ? errno : 0; }, kDenied, false},
      {"remove a file", [&] { return ::unlink(secret.c_str()) < 0 ? errno : 0; }, kKilled, false},
      {"rename a file", [&] { return ::rename(secret.c_str(), created.c_str()) < 0 ? errno : 0; },
       kKilled, false},
      // Programs and processes.
      {"execve",
       [] {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execve("/bin/true", argv, nullptr);
         return errno;
       },
       kKilled, false},
      {"fork", [] { return ::fork() < 0 ? errno : 0; }, kKilled, false},
      {"ptrace", [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0 ? errno : 0; },
       kKilled, false},
      {"change of identity", [] { return ::setuid(::getuid()) < 0 ? errno : 0; }, kKilled, false},
      {"signal another process", [] { return ::kill(::getppid(), 0) < 0 ? errno : 0; }, kKilled,
       false},
      {"signal another process through a descriptor",
       [] { return ::fcntl(STDIN_FILENO, F_SETOWN, ::getppid()) < 0 ? errno : 0; }, kKilled, false},
      // Listening sockets: neither a bound port nor an implicit one.
      {"bind a TCP port",
       [] {
         const int s = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? errno : 0;
       },
       kKilled, false},
      {"listen", [] { return ::listen(::socket(AF_INET6, SOCK_STREAM, 0), 1) < 0 ? errno : 0; },
       kKilled, false},
      {"a local socket", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0) < 0 ? errno : 0; }, kDenied,
       false},
      {"a local datagram pair",
       [] {
         int pair[2];
         return ::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) < 0 ? errno : 0;
       },
       kKilled, false},
      // What evaluations and settings reads do, and must still do.
      {"read the resolver's configuration", [] { return readFile("/etc/nsswitch.conf"); }, kDone,
       false},
      {"read the desktop settings' keyfile",
       [&] { return readFile(home.path() + "/.config/glib-2.0/settings/keyfile"); }, kDone, false},
      {"read the trust store", [] { return readFile("/etc/ssl/certs/ca-certificates.crt"); }, kDone,
       false},
      {"local time in a zone of the zone database",
       [] {
         ::setenv("TZ", "Europe/Berlin", 1);
         ::tzset();
         const time_t summer = 1751328000;  // 2025-07-01 00:00 UTC
         tm local{};
         ::localtime_r(&summer, &local);
         return local.tm_gmtoff == 7200 ? 0 : 1;
       },
       kDone, true},
      {"the index of an interface (scoped IPv6 addresses)",
       [] { return ::if_nametoindex("lo") > 0 ? 0 : errno; }, kDone, false},
      {"start a thread",
       [] {
         int value = 0;
         std::thread([&] { value = 7; }).join();
         return value == 7 ? 0 : 1;
       },
       kDone, false},
      {"resolve a name and look up the local addresses",
       [] {
         addrinfo hints{};
         hints.ai_socktype = SOCK_STREAM;
         addrinfo* found = nullptr;
         if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return 1;
         ::freeaddrinfo(found);
         return 0;
       },
       kDone, false},
  };
  for (const auto& c : cases) {
    if (c.needsLandlock && !landlock) {
      std::cout << "skipped without Landlock in this kernel: " << c.name << "\n";
      continue;
    }
    EXPECT_EQ(inLockedDownChild(inputs, c.attempt), c.want) << c.name;
  }
  struct stat st {};
  EXPECT_NE(::stat(created.c_str(), &st), 0);
  EXPECT_EQ(readFile(secret), 0) << "the fixture is still there";
}

// On a kernel without Landlock the helper says so, and seccomp alone holds:
// files are then not confined (the key is read), but nothing is written,
// started or listened on.
TEST(PacSandbox, WithoutLandlockSeccompAloneHolds) {
  TempHome home;
  ASSERT_FALSE(home.path().empty());
  SandboxInputs inputs = inputsWithHome(home.path());
  inputs.landlockAbi = 0;
  const std::string secret = home.path() + "/.ssh/id_ed25519";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const StatusOr<SandboxReport> report = lockDown(inputs);
    const bool said = report.ok() && report.value().landlockAbi == 0 &&
                      report.value().note.find("no Landlock") != std::string::npos;
    ::_exit(said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const struct {
    const char* name;
    std::function<int()> attempt;
    std::string want;
  } cases[] = {
      {"read a private key in the home", [&] { return readFile(secret); }, kDone},
      {"open it for writing", [&] { return ::open(secret.c_str(), O_WRONLY) < 0 ? errno : 0; },
       kDenied},
      {"fork", [] { return ::fork() < 0 ? errno : 0; }, kKilled},
      {"listen", [] { return ::listen(::socket(AF_INET, SOCK_STREAM, 0), 1) < 0 ? errno : 0; },
       kKilled},
  };
  for (const auto& c : cases) EXPECT_EQ(inLockedDownChild(inputs, c.attempt), c.want) << c.name;
}

// What the environment names is readable as named: files as files, lists
// split, relative and empty entries left out; of the home only the settings'
// own folders.
TEST(PacSandbox, ReadableTreesFollowTheEnvironmentDeliberately) {
  SandboxInputs in;
  in.userConfigDir = "/home/u/.config";
  in.userDataDir = "/home/u/.local/share";
  in.userRuntimeDir = "/run/user/1000";
  in.systemDataDirs = {"/usr/local/share", "", "relative/share"};
  in.sslCertFile = "/home/u/corp-ca.pem";
  in.sslCertDir = "/etc/corp-certs::certs-here:/opt/certs";
  in.dconfProfile = "user";  // a name, not a path
  const std::vector<std::string> trees = readableTrees(in);
  const auto has = [&](const std::string& p) {
    return std::find(trees.begin(), trees.end(), p) != trees.end();
  };
  for (const char* want :
       {"/home/u/corp-ca.pem", "/etc/corp-certs", "/opt/certs", "/home/u/.config/glib-2.0/settings",
        "/home/u/.config/dconf", "/home/u/.local/share/glib-2.0/schemas", "/run/user/1000/dconf",
        "/usr/local/share/glib-2.0/schemas", "/etc/resolv.conf", "/etc/ssl"}) {
    EXPECT_TRUE(has(want)) << want;
  }
  for (const std::string& p : trees) {
    EXPECT_EQ(p[0], '/') << p;
    if (p.rfind("/home/u", 0) == 0) {
      EXPECT_TRUE(p == "/home/u/corp-ca.pem" || p.rfind("/home/u/.config/", 0) == 0 ||
                  p.rfind("/home/u/.local/share/", 0) == 0)
          << p;
    }
    EXPECT_NE(p, "/home/u/.config");
    EXPECT_NE(p, "/home/u/.local/share");
  }
  EXPECT_EQ(std::count(trees.begin(), trees.end(), "/etc/ssl"), 1);
}

}  // namespace
}  // namespace tarvix::pachelper
