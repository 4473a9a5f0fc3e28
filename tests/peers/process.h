// Child processes for tests: real servers and proxies started on loopback,
// their output captured in a log file, stopped by process id.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::peers {

class PeerProcess {
 public:
  PeerProcess() = default;
  // Starts `argv` (argv[0] is looked up in PATH) with standard output and
  // standard error appended to `logPath`, and `env` added to this process's
  // environment. Throws std::runtime_error when it cannot start.
  PeerProcess(const std::vector<std::string>& argv, const std::string& logPath,
              const std::map<std::string, std::string>& env = {});
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Stops the process (see stop).
  ~PeerProcess();

  int pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  const std::string& logPath() const { return logPath_; }
  // The log so far.
  std::string log() const;
  // Waits until the log contains `text`; returns the rest of the line that
  // follows it, or nullopt when the process exits or `timeout` passes.
  std::optional<std::string> waitForOutput(const std::string& text,
                                           std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL if it has not ended within `grace`; always reaps
  // the child with waitpid. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  // True while the child has not exited (reaps it when it has).
  bool alive();
  int pid_ = -1;
  std::string logPath_;
};

// Runs `argv` to completion with output appended to `logPath`; returns its
// exit status (-1 when it could not start or ended by a signal).
int runCommand(const std::vector<std::string>& argv, const std::string& logPath);

}  // namespace tarvix::peers
