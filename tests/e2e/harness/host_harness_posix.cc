// The harness on POSIX: posix_spawn over pipes, the registry emulation's
// files, open-file-description locks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "e2e/harness/host_harness.h"

extern char** environ;

namespace tarvix::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Must stay inside binDir(), where writeManifest puts the manifest.
std::string HostDir::executable() const { return path_ + "/bin/tarvix-host"; }

namespace {
std::string identityFile(const HostDir& dir) {
  return dir.registryRoot() + "/SOFTWARE/Tarvix/InstallationId";
}
}  // namespace

// A missing file gives an empty string, because the unopened stream is at its end from the start.
std::string readIdentityValue(const HostDir& dir) {
  std::ifstream in(identityFile(dir), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeIdentityValue(const HostDir& dir, uint32_t type, const std::string& data) {
  fs::create_directories(dir.registryRoot() + "/SOFTWARE/Tarvix");
  std::string bytes;
  // Lowest byte first: type 1 with data "ab" is stored as 01 00 00 00 61 62.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((type >> (8 * i)) & 0xFF));
  std::ofstream(identityFile(dir), std::ios::binary) << bytes + data;
}

std::string registryMessage(int code) {
  return code == 234 ? "more data is available" : std::string();
}

std::string storedStringSizeDiffers() { return ""; }

std::optional<unsigned> identityValueMode(const HostDir& dir) {
  struct stat st {};
  // A value that does not exist reports mode 0, not nullopt.
  if (::stat(identityFile(dir).c_str(), &st) != 0) return 0u;
  return static_cast<unsigned>(st.st_mode & 0777);
}

// Call this before writeIdentityValue, which creates a directory at the same path; the HostDir
// constructor leaves that path free.
std::optional<std::string> makeRegistryUnwritable(const HostDir& dir, std::string*) {
  // A regular file where the registry root should be: the key cannot be made.
  std::ofstream(dir.registryRoot()) << "x";
  return std::string("Tarvix: Not a directory\n");
}

bool makeEndlessManifest(const HostDir& dir, std::string*) {
  // Creating the link throws if a manifest already exists, so this takes the place of
  // writeManifest and allowCaller.
  fs::create_symlink("/dev/zero", dir.binDir() + "/native-host.json");
  return true;
}

HeldLock::HeldLock(const fs::path& lockFile) {
  fs::create_directories(lockFile.parent_path());
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  handle_ = fd;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // The lock belongs to this open file description, so it also conflicts with other handles in the
  // same process. F_OFD_SETLK does not wait: if another handle has byte 0, held_ stays false. The
  // zeroed struct supplies l_start 0 and the l_pid of 0 that this command requires.
  held_ = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

HeldLock::~HeldLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void HeldLock::release() {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  ::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &fl);
}

HostDir::HostDir() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/tarvix-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fs::create_directories(binDir());
  fs::create_directories(dataDir());
  fs::copy_file(hostBinary(), executable());
  fs::permissions(executable(), fs::perms(0755));
  // The host runs its PAC helper from beside its own executable.
  const fs::path helper = fs::path(hostBinary()).parent_path() / "tarvix-pac";
  // The target is made absolute because a relative one would be resolved from binDir(), not from
  // the test's working directory.
  if (fs::exists(helper)) fs::create_symlink(fs::absolute(helper), binDir() + "/tarvix-pac");
}

HostDir::~HostDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

HostProcess::HostProcess(const std::string& executable, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);  // A host that exits early must not end the test.
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
  // writing end of its own input, closeInput would never give it an end of file. The dup2 copies
  // on 0, 1 and 2 do not carry the flag, so they survive the exec.
  if (::pipe2(inPipe, O_CLOEXEC) < 0 || ::pipe2(outPipe, O_CLOEXEC) < 0 ||
      ::pipe2(errPipe, O_CLOEXEC) < 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  // Owns the texts behind argv and envp, so it has to live until posix_spawn returns.
  ChildCommand command(executable, args, env);

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, command.argv(), command.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns its error code directly, so the message is built from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  pid_ = pid;
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
}

// Closing the input first lets a host that is waiting for a frame see the end and exit by itself.
// Only a child not yet reaped (status_ still -2) is waited for, and it is killed after 10 seconds;
// the final waitpid then leaves no zombie.
HostProcess::~HostProcess() {
  closeInput();
  if (status_ == -2 && pid_ > 0) {
    if (wait(std::chrono::seconds(10)) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool HostProcess::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may accept only part of the bytes, so the loop continues from done. With SIGPIPE
    // ignored, a host that has closed its input shows up here as a failed write and a false
    // result.
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HostProcess::sendFrame(const std::string& body) { return send(framed(body)); }

void HostProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes a second call harmless, so the destructor can close again after a test already
  // has.
  in_ = -1;
}

void HostProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  // poll skips a negative descriptor, so a later readFrame or drainOutput simply runs into its
  // timeout.
  out_ = -1;
}

// Succeeds only with all n bytes; n of 0 succeeds at once, which is how a frame with an empty body
// is read. On failure the bytes already taken are lost, so the stream may no longer stand at a
// frame boundary.
bool HostProcess::readExact(char* out, size_t n, Clock::time_point deadline) {
  size_t have = 0;
  while (have < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(out_, out + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

std::string HostProcess::drainOutput() {
  std::string rest;
  char buf[65536];
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    // The 5 seconds limit each silence, not the whole drain. A quiet host and a closed pipe both
    // end the loop, and the caller gets what was read so far.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) break;
    rest.append(buf, static_cast<size_t>(got));
  }
  return rest;
}

void HostProcess::collectStderr(Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{err_, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which still
    // collects whatever is ready.
    if (::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) <= 0) return;
    const ssize_t got = ::read(err_, buf, sizeof buf);
    if (got <= 0) return;
    stderr_.append(buf, static_cast<size_t>(got));
  }
}

int HostProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_ != -2) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      collectStderr(Clock::now() + std::chrono::seconds(2));
      // An exit gives its own code; a death by signal gives 128 plus the number, so SIGKILL (9)
      // becomes 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // A timeout leaves status_ at -2, so the caller can wait again and the destructor still knows
    // the child needs reaping.
    if (Clock::now() >= deadline) return -1;
    // Keep stderr flowing so the child never blocks on it.
    collectStderr(Clock::now() + std::chrono::milliseconds(5));
  }
}

}  // namespace tarvix::e2e
