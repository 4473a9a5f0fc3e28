/*
 * Answers two questions for the host: what proxy settings the user has, and which proxy a URL
 * should use. Both desktop settings reads and PAC evaluations are encoded as a request, written to
 * a helper process over a pipe and decoded from its output, with runHelper as the common path.
 * Each helper serves one request; runHelper takes one from a pool filled by a background thread,
 * or starts one itself when the pool has none. Session handles are plain numbers under mu_, while
 * the pool, the list of exiting helpers and the stop flag are under poolMu_. The destructor stops
 * the thread before it ends the helpers left over.
 */
#include "platform/posix/proxy_services_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/posix/context_wakeup.h"
#include "platform/posix/fd.h"
#include "platform/posix/linux_proxy_config.h"
#include "platform/posix/posix_error.h"
#include "unicode/utf8.h"

extern char** environ;

namespace tarvix::platform {

namespace {

// ERROR_INVALID_PARAMETER, for options that name neither a script nor
// detection.
constexpr int kInvalidParameter = 87;
// Time the helper gets past its own wall-time limit before it is killed.
constexpr auto kKillGrace = std::chrono::seconds(2);
// The code of a desktop settings read that failed (ERROR_READ_FAULT): the
// helper ended without whole settings.
constexpr int kSettingsReadFailed = 30;

// Converts NUL-terminated UTF-16 to UTF-8. Null gives an empty string, so callers can't tell null
// from empty afterwards.
std::string utf8Of(const char16_t* s) {
  std::string out;
  if (s == nullptr) return out;
  for (size_t i = 0; s[i] != 0; ++i) {
    char32_t c = s[i];
    // A high surrogate joins with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. Reading s[i + 1] stays within the string because s[i] is not the
    // terminator.
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so it is replaced and the rest of
      // the text is kept.
      c = unicode::kReplacement;
    }
    unicode::appendUtf8(out, c);
  }
  return out;
}

// A platform string: NUL-terminated UTF-16 on the heap, or null for "".
char16_t* newString(std::string_view utf8) {
  if (utf8.empty()) return nullptr;
  std::u16string u;
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = unicode::decodeUtf8(utf8, i);
    // Code points above 0xFFFF need two units: 0x1F600 less 0x10000 is 0xF600, whose upper bits
    // give D83D and whose low ten bits give DE00.
    if (c >= 0x10000) {
      u.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      u.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      u.push_back(static_cast<char16_t>(c));
    }
  }
  // Allocated with new[] to match the delete[] in releaseString; the extra unit holds the
  // terminator.
  auto* s = new char16_t[u.size() + 1];
  std::memcpy(s, u.data(), u.size() * sizeof(char16_t));
  s[u.size()] = 0;
  return s;
}

// Returns a view into the same characters, so the result is valid only as long as the text passed
// in.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the process locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Writes all of `data` to a pipe without raising SIGPIPE in this process.
Status writeToPipe(int fd, std::string_view data) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it here is enough and leaves
  // other threads' masks alone.
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  Status result;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = posixError(errno, "write to PAC helper");
      if (errno == EPIPE) {
        // The failed write left a SIGPIPE pending. It is consumed with a zero timeout before the
        // old mask returns, or it would be delivered as soon as the signal is unblocked.
        const timespec zero{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &zero);
      }
      break;
    }
    // A pipe may accept only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

struct HelperOutcome {
  std::string output;
  // Also set as soon as a whole message has arrived, before the exit status is known. Callers
  // still have to decode the output.
  bool exitedCleanly = false;  // exit status 0
  std::string how;             // how it ended otherwise
};

class PosixProxyServices : public ProxyServices {
 public:
  explicit PosixProxyServices(PosixProxyOptions options) : options_(std::move(options)) {}
  ~PosixProxyServices() override {
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      stopping_ = true;
      poolCv_.notify_all();
    }
    // Joined without holding poolMu_, which the thread needs in order to see stopping_. After the
    // join nothing refills pool_, so the loops below reach every helper the thread started.
    if (starter_.joinable()) starter_.join();
    for (Child& child : pool_) endChild(child);
    // These helpers have already answered and are only waited for, not killed.
    for (pid_t pid : exiting_) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Status currentUserConfig(const RequestContext& ctx, UserProxyConfig& config) override {
    if (ctx.done()) return ctx.err();
    const EnvironmentLookup env = [this](std::string_view name) { return lookup(name); };
    LinuxProxyConfig c;
    const std::optional<std::string> desktop = env("XDG_CURRENT_DESKTOP");
    bool fromDesktop = false;
    if (desktop && isGnomeFamilyDesktop(*desktop)) {
      StatusOr<pac::DesktopReply> settings = readDesktopSettings(ctx);
      // A failed read is returned to the caller. Only a successful reply that says the desktop
      // settings are not available falls back to the environment.
      if (!settings.ok()) return settings.status();
      if (settings->available) {
        c = configFromDesktop(*settings);
        fromDesktop = true;
      }
    }
    if (!fromDesktop) c = configFromEnvironment(env);
    config.autoDetect = c.autoDetect ? 1 : 0;
    // Empty settings become null pointers. The strings are heap-allocated and are given back
    // through releaseString.
    config.pac = newString(c.pac);
    config.proxy = newString(c.proxy);
    config.bypass = newString(c.bypass);
    return Status();
  }

  StatusOr<ProxySession> open(const char16_t*, uint32_t, const char16_t*, const char16_t*,
                              uint32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The arguments are ignored; a session is just a number that proxyForUrl and close look up.
    // Counting starts at 1, so the first handle is not null.
    const uintptr_t id = nextSession_++;
    sessions_.insert(id);
    return reinterpret_cast<ProxySession>(id);
  }

  Status proxyForUrl(ProxySession session, const char16_t* url, const ProxyOptions& options,
                     ProxyInfo& info) override {
    {
      // The lock covers only the lookup, so evaluations run in parallel, and closing a session
      // does not stop one already under way.
      std::lock_guard<std::mutex> lock(mu_);
      if (sessions_.count(reinterpret_cast<uintptr_t>(session)) == 0) {
        return Status::error("invalid session", 6);  // ERROR_INVALID_HANDLE
      }
    }
    pac::Request request;
    request.op = pac::Operation::kEvaluate;
    request.url = utf8Of(url);
    request.wpadAuthority = options_.wpadAuthority;
    request.limits = options_.limits;
    // An explicit script wins when both flags are set. With a null script pointer, the detection
    // flag alone decides, and pacUrl stays unset in the request.
    if ((options.flags & kAutoProxyConfigUrl) != 0 && options.pac != nullptr) {
      request.pacUrl = utf8Of(options.pac);
      if (request.pacUrl.empty()) return Status::error("empty PAC URL", kInvalidParameter);
    } else if ((options.flags & kAutoProxyAutoDetect) == 0) {
      return Status::error("neither a PAC URL nor automatic detection", kInvalidParameter);
    }
    // No context is passed, so only the helper's end or the wall-time deadline cuts an evaluation
    // short.
    StatusOr<HelperOutcome> ran = runHelper(pac::encodeRequest(request));
    if (!ran.ok()) return Status::error(ran.status().message(), kBadProxyScript);
    if (!ran->exitedCleanly) {
      return Status::error("PAC evaluation " + ran->how, kBadProxyScript);
    }
    StatusOr<pac::EvaluateReply> reply = pac::decodeEvaluateReply(ran->output);
    if (!reply.ok()) return Status::error(reply.status().message(), kBadProxyScript);
    // Here the helper itself reports the failure, so its own code is passed on instead of
    // kBadProxyScript.
    if (!reply->ok) return Status::error(reply->message, reply->code);
    const std::string_view answer = trim(reply->answer);
    if (answer.empty()) return Status::error("PAC script gave no answer", kBadProxyScript);
    // Only the first entry decides: "direct ; PROXY a:80" means no proxy, while "PROXY a:80;
    // DIRECT" is handed over whole as a named proxy list. Without a semicolon, find gives npos and
    // the whole answer is compared.
    if (equalsIgnoringCase(trim(answer.substr(0, answer.find(';'))), "DIRECT")) {
      info.accessType = kAccessNoProxy;
      return Status();
    }
    info.accessType = kAccessNamedProxy;
    info.proxy = newString(answer);
    return Status();
  }

  void close(ProxySession session) override {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(reinterpret_cast<uintptr_t>(session));
  }

  void releaseString(char16_t* text) override { delete[] text; }

 private:
  std::optional<std::string> lookup(std::string_view name) const {
    if (!options_.environment) {
      // getenv needs a terminated string, which a string_view does not promise.
      const std::string n(name);
      const char* v = ::getenv(n.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    }
    for (const std::string& entry : *options_.environment) {
      // The '=' must follow the name directly, so "HTTP" does not match "HTTP_PROXY=x". The size
      // test keeps that index in range. "NAME=" yields an empty string, not nullopt, and the first
      // of duplicate entries wins.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        return entry.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  }

  // The desktop's settings as the helper reads them. A read that fails, ends
  // with `ctx`, or does not arrive whole is a failure, never empty settings.
  StatusOr<pac::DesktopReply> readDesktopSettings(const RequestContext& ctx) const {
    pac::Request request;
    request.op = pac::Operation::kDesktopSettings;
    request.limits = options_.limits;
    StatusOr<HelperOutcome> ran = runHelper(pac::encodeRequest(request), &ctx);
    if (!ran.ok()) return ran.status();
    if (!ran->exitedCleanly) {
      return Status::error("desktop settings read " + ran->how, kSettingsReadFailed);
    }
    StatusOr<pac::DesktopReply> reply = pac::decodeDesktopReply(ran->output);
    if (!reply.ok()) return Status::error(reply.status().message(), kSettingsReadFailed);
    return reply;
  }

  // A started helper waiting for its request.
  struct Child {
    pid_t pid = -1;
    UniqueFd input;   // the helper's standard input
    UniqueFd output;  // the helper's standard output
  };

  StatusOr<Child> spawnHelper() const {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other programs that the process may start at
    // the same moment.
    if (::pipe2(in, O_CLOEXEC) != 0) return posixError(errno, "pipe");
    UniqueFd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return posixError(errno, "pipe");
    UniqueFd outRead(out[0]), outWrite(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: the pipe ends must be copied to 0 and 1 before
    // everything from 3 up is closed. The copies do not carry the close-on-exec flag.
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // A child inherits the signal mask and ignored signals of the thread and process that start
    // it. Both are reset so that the helper does not depend on the host's signal setup; SIGKILL
    // and SIGSTOP cannot be changed and are left out.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string parent = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>(options_.helperPath.c_str()),
                    const_cast<char*>(parent.c_str()), nullptr};
    std::vector<char*> envp;
    if (options_.environment) {
      for (const std::string& e : *options_.environment) {
        // The pointers borrow from options_, which is const and outlives the call.
        envp.push_back(const_cast<char*>(e.c_str()));
      }
      envp.push_back(nullptr);
    }
    Child child;
    const int spawned = posix_spawn(&child.pid, options_.helperPath.c_str(), &actions, &attr, argv,
                                    options_.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) return posixError(spawned, options_.helperPath);
    // Only the host's ends are kept. The helper's ends close with the locals here; a write end
    // left open in the host would hide the end of the helper's output from runHelper.
    child.input = std::move(inWrite);
    child.output = std::move(outRead);
    return child;
  }

  static void endChild(Child& child) {
    // Collecting the child right after the kill leaves no zombie. The pid must not be used
    // afterwards, since the system may give it to another process.
    child.input.reset();
    ::kill(child.pid, SIGKILL);
    int status;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // A started helper from the pool, if one is waiting and still alive.
  // Starts the thread that keeps the pool filled on first use.
  std::optional<Child> takeStarted() const {
    if (options_.startedHelpers == 0) return std::nullopt;
    std::unique_lock<std::mutex> lock(poolMu_);
    if (!starter_.joinable()) {
      try {
        starter_ = std::thread([this] { keepPoolFilled(); });
      } catch (const std::system_error&) {
        // Not fatal: with no pool thread, runHelper starts a helper itself, and the next request
        // tries the thread again.
        return std::nullopt;
      }
    }
    while (!pool_.empty()) {
      Child child = std::move(pool_.back());
      pool_.pop_back();
      // Wakes starter_ to start a replacement; it can go on once this function releases the lock.
      poolCv_.notify_all();
      int status;
      // Zero means the child is still running. Any other result means there is nothing left to
      // wait for, so the pid is dropped without a kill.
      if (::waitpid(child.pid, &status, WNOHANG) == 0) return child;
      // It ended while waiting (it was killed): take another.
      child.pid = -1;
    }
    return std::nullopt;
  }

  // Runs on starter_. Helpers are started from this one long-lived thread:
  // the kernel ties a child's parent-death signal to the thread that
  // started it.
  void keepPoolFilled() const {
    std::unique_lock<std::mutex> lock(poolMu_);
    while (!stopping_) {
      // Collect helpers that have answered and are on their way out.
      for (auto it = exiting_.begin(); it != exiting_.end();) {
        int status;
        // A helper that is still running stays in the list for the next round; others are removed.
        it = ::waitpid(*it, &status, WNOHANG) == 0 ? it + 1 : exiting_.erase(it);
      }
      if (pool_.size() >= options_.startedHelpers) {
        if (exiting_.empty()) {
          poolCv_.wait(lock);
        } else {
          // A helper's exit does not signal poolCv_, so while some are still exiting the thread
          // looks again every few milliseconds.
          poolCv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        continue;
      }
      // Starting a process is slow, so the lock is released meanwhile and requests can still take
      // helpers or hand over pids. stopping_ may change in that time; a helper added after that is
      // ended by the destructor.
      lock.unlock();
      StatusOr<Child> child = spawnHelper();
      lock.lock();
      if (child.ok()) {
        pool_.push_back(std::move(child).value());
      } else {
        // Pauses after a failed start so that a lasting failure does not become a busy loop. A
        // notification ends the pause early.
        poolCv_.wait_for(lock, std::chrono::seconds(1));
      }
    }
  }

  // Reaps a helper that has delivered its whole answer. With a pool, its
  // thread does it, so the answer need not wait for the helper's exit.
  void reapAnswered(pid_t pid) const {
    if (options_.startedHelpers > 0) {
      std::lock_guard<std::mutex> lock(poolMu_);
      // Without a running thread, or once it is stopping, the pid is waited for right here.
      if (starter_.joinable() && !stopping_) {
        exiting_.push_back(pid);
        poolCv_.notify_all();
        return;
      }
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Runs a helper with `request` on its input; collects its output until it
  // ends, killing it when it overruns its wall time. With a context, the
  // helper is also killed (and reaped) when the context ends, and the
  // context's error is returned.
  StatusOr<HelperOutcome> runHelper(const std::string& request,
                                    const RequestContext* ctx = nullptr) const {
    std::unique_ptr<ContextWakeup> wakeup;
    if (ctx != nullptr) {
      if (ctx->done()) return ctx->err();
      StatusOr<std::unique_ptr<ContextWakeup>> made = ContextWakeup::make(*ctx);
      if (!made.ok()) return made.status();
      wakeup = std::move(made).value();
    }
    std::optional<Child> started = takeStarted();
    // A pooled helper may have died since it was checked, and then the write fails. The request is
    // sent again in full to a fresh helper, and this happens only once.
    if (started && !writeToPipe(started->input.get(), request).ok()) {
      // It ended before reading anything: a new one takes the request.
      endChild(*started);
      started.reset();
    }
    if (!started) {
      StatusOr<Child> spawned = spawnHelper();
      if (!spawned.ok()) return spawned.status();
      started = std::move(spawned).value();
      writeToPipe(started->input.get(), request).ignore();  // a helper that ended is seen below
    }
    Child& child = *started;
    // Closing the pipe gives the helper end-of-file after the request.
    child.input.reset();

    HelperOutcome outcome;
    // The clock starts after the request is written. A wall limit of 5000 ms gives a deadline 7000
    // ms from here, so the helper's own limit can act first.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(options_.limits.wallMilliseconds) + kKillGrace;
    bool killed = false;
    char buf[16384];
    while (true) {
      if (ctx != nullptr && ctx->done()) {
        endChild(child);
        return ctx->err();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The size is checked before each further read, so the output can pass the limit by at most
      // one buffer.
      if (left.count() <= 0 || outcome.output.size() > pac::kMaxMessageBytes) {
        ::kill(child.pid, SIGKILL);
        killed = true;
        break;
      }
      // poll ignores a negative descriptor, so without a context only the helper's output is
      // watched.
      pollfd p[2] = {{child.output.get(), POLLIN, 0}, {wakeup ? wakeup->fd() : -1, POLLIN, 0}};
      const int timeout = wakeup ? wakeup->pollTimeoutMs(deadline) : static_cast<int>(left.count());
      const int ready = ::poll(p, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      // A timeout or a wakeup from the context alone goes back to the top, where the context and
      // deadline are checked. A hangup still leads to a read, because output may remain in the
      // pipe.
      if (ready <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(child.output.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of output before a whole message: the exit status below tells why.
      if (n <= 0) break;
      outcome.output.append(buf, static_cast<size_t>(n));
      if (pac::splitMessage(outcome.output).ok()) {
        // The whole answer is here; the helper only exits from now on.
        reapAnswered(child.pid);
        outcome.exitedCleanly = true;
        return outcome;
      }
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
      outcome.how = "overran its time or output limit";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // Exit status 0 without a complete message still counts as clean here; the caller's decoding
      // step then judges the output.
      outcome.exitedCleanly = true;
    } else if (WIFSIGNALED(status)) {
      outcome.how = "ended by signal " + std::to_string(WTERMSIG(status));
    } else {
      outcome.how = "ended with status " + std::to_string(WEXITSTATUS(status));
    }
    return outcome;
  }

  // Never changed after construction, so requests and the pool thread read it without a lock.
  const PosixProxyOptions options_;
  mutable std::mutex poolMu_;
  mutable std::condition_variable poolCv_;
  mutable std::vector<Child> pool_;     // Guarded by poolMu_.
  mutable std::vector<pid_t> exiting_;  // Guarded by poolMu_; reaped by starter_.
  mutable bool stopping_ = false;       // Guarded by poolMu_.
  mutable std::thread starter_;         // Started under poolMu_; joined by the destructor.
  // Separate from poolMu_, and the two are not held together, so session calls do not wait for
  // pool work.
  std::mutex mu_;
  std::set<uintptr_t> sessions_;  // Guarded by mu_.
  uintptr_t nextSession_ = 1;     // Guarded by mu_.
};

}  // namespace

std::string defaultPacHelperPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "tarvix-pac";
  // readlink does not terminate its result, so the length is passed explicitly.
  std::string path(buf, static_cast<size_t>(n));
  // "/opt/app/host" gives "/opt/app/" plus the helper name. Without a slash, npos + 1 wraps to 0
  // and only the name remains.
  return path.substr(0, path.rfind('/') + 1) + "tarvix-pac";
}

std::shared_ptr<ProxyServices> makePosixProxyServices(PosixProxyOptions options) {
  return std::make_shared<PosixProxyServices>(std::move(options));
}

std::shared_ptr<ProxyServices> makeProxyServices() {
  PosixProxyOptions options;
  options.helperPath = defaultPacHelperPath();
  // Turns the pool on; with the default of 0, each request would start its own helper and no
  // thread would run.
  options.startedHelpers = kStartedPacHelpers;
  return makePosixProxyServices(std::move(options));
}

}  // namespace tarvix::platform
