// Runs the built tarvix-host as a child process over real pipes.
//
// HostDir makes a fresh directory holding a copy of the executable (the
// host reads its manifest beside its own executable), a manifest and a
// registry root. HostProcess starts that copy and talks frames to it.
//
// One implementation per OS (host_harness_posix.cc, host_harness_windows.cc)
// beside the shared part (host_harness.cc). On Windows the host always uses
// the machine's own registry key, so a HostDir there holds a machine-wide
// test mutex for its lifetime and clears the key when it is made and when it
// is destroyed: tests that start the host run one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/frame_length.h"

namespace tarvix::e2e {

inline constexpr const char* kCaller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
// Windows: the machine-wide mutex held by every HostDir, and by the installer
// test (tests/install/hold_host_test_mutex_windows.cc) while it uses the
// machine's registry key.
inline constexpr const wchar_t* kHostTestMutexName = L"Local\\TarvixHostTests";

// The path of the built host, from TARVIX_HOST_BINARY.
std::string hostBinary();

class HostDir {
 public:
  HostDir();
  ~HostDir();
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;

  const std::string& path() const { return path_; }
  std::string executable() const;
  std::string binDir() const { return path_ + "/bin"; }
  std::string registryRoot() const { return path_ + "/registry"; }
  std::string dataDir() const { return path_ + "/data"; }
  // Writes native-host.json beside the executable.
  void writeManifest(const std::string& text) const;
  void allowCaller(const std::string& origin = kCaller) const;
  // The environment every start gets: registry root and data folder.
  std::map<std::string, std::string> baseEnv() const;

 private:
  std::string path_;
};

class HostProcess {
 public:
  // Starts the executable with the given arguments (after the program name)
  // and environment (added to a minimal PATH-only environment).
  HostProcess(const std::string& executable, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int pid() const { return pid_; }
  // Writes raw bytes to the host's standard input.
  bool send(const std::string& bytes);
  bool sendFrame(const std::string& body);
  void closeInput();
  // Closes the reading end of the host's standard output, so its writes fail.
  void closeOutput();
  // Reads one frame body from standard output; nullopt at end of output or
  // when the timeout passes.
  std::optional<std::string> readFrame(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit; returns the exit status (-1 on timeout, 128+signal
  // when killed). Reads what remains of stderr.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& stderrText() const { return stderr_; }
  // All bytes left on standard output after the frames read so far.
  std::string drainOutput();

 private:
  bool readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
  void collectStderr(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -2;
  std::string stderr_;
};

// Runs the host to completion: sends `input` bytes, closes stdin, and
// collects the reply bodies, stderr and exit status.
struct RunResult {
  std::vector<std::string> replies;
  std::string trailing;  // bytes after the last whole frame
  std::string stderrText;
  int status = -1;
};
RunResult runHost(const std::string& executable, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& input);

// The argument and environment texts of a child process started by a test:
// the program and its arguments, and a minimal environment (PATH and the
// sanitizers' options of this process) with `env` added.
struct ChildCommand {
  ChildCommand(const std::string& executable, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  // NULL-terminated arrays into the texts below, for exec and posix_spawn.
  char** argv() { return argv_.data(); }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The stored installation identity value as the host keeps it: its type as 4
// little-endian bytes, then its data; empty when there is none.
std::string readIdentityValue(const HostDir& dir);
// Stores an installation identity value of the given type and data.
void writeIdentityValue(const HostDir& dir, uint32_t type, const std::string& data);
// The platform's failure text for a registry result code.
std::string registryMessage(int code);
// Why the platform cannot show a stored REG_SZ value's exact size, or empty
// when it can (Wine counts a terminator that was not stored).
std::string storedStringSizeDiffers();
// The permission bits of the stored identity value, where the platform has
// them.
std::optional<unsigned> identityValueMode(const HostDir& dir);
// Makes the machine registry impossible for the host to write and returns
// the failure line the installer then prints; nullopt, with the reason in
// `reason`, where that cannot be shown.
std::optional<std::string> makeRegistryUnwritable(const HostDir& dir, std::string* reason);
// Makes native-host.json a file that never ends; false, with the reason in
// `reason`, where the platform has none.
bool makeEndlessManifest(const HostDir& dir, std::string* reason);

// Holds the report lock the way another writer would: the platform's lock on
// byte 0 of the lock file, through a handle of its own.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& lockFile);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void release();

 private:
  intptr_t handle_ = -1;
  bool held_ = false;
};

}  // namespace tarvix::e2e
