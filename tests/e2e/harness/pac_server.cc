/*
 * Runs a python web server on a private temporary folder and gives tests its address. The
 * constructor spawns the script and reads the port it announces on stdout; if any step fails,
 * port_ stays 0 and started() is false. put() writes into the served folder, and fetches() counts
 * lines in the log file the script was given. The destructor stops the process before dir_ removes
 * the folder beneath it.
 */
#include "e2e/harness/pac_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace tarvix::e2e {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The same server the Wine run uses (scripts/test_wine.sh).
constexpr const char* kServerScript = TARVIX_PAC_SERVER_SCRIPT;

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array. On failure path_
  // stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/tarvix-pac-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  const fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

PacServer::PacServer(Options options) {
  if (!options.certFile.empty()) scheme_ = "https";
  fs::create_directories(dir_.path() + "/files/slow");
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy made by dup2 survives as
  // its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{kPython,          "-u",
                                kServerScript,    dir_.path() + "/files",
                                "--log",          dir_.path() + "/fetches.log",
                                "--slow-seconds", std::to_string(options.slowSeconds)};
  if (!options.certFile.empty()) {
    args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
  }
  // These pointers lead into the strings of args, which must not change before the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in 100 ms steps so a silent server cannot outlast the 10 seconds; a server that exits
  // ends the loop through read.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(out[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  ::close(out[0]);
  // "PORT 8123" gives 8123; any other line leaves port_ at 0.
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

PacServer::~PacServer() {
  // The check matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PacServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void PacServer::put(const std::string& name, const std::string& content) const {
  dir_.write("files/" + name, content);
}

int PacServer::fetches() const {
  std::ifstream in(dir_.path() + "/fetches.log");
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace tarvix::e2e
