#include "platform/posix/proxy_resolver_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/request_trace.h"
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

std::string utf8Of(const char16_t* s) {
  std::string out;
  if (s == nullptr) return out;
  for (size_t i = 0; s[i] != 0; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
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
    if (c >= 0x10000) {
      u.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      u.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      u.push_back(static_cast<char16_t>(c));
    }
  }
  auto* s = new char16_t[u.size() + 1];
  std::memcpy(s, u.data(), u.size() * sizeof(char16_t));
  s[u.size()] = 0;
  return s;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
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
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  Status result;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = posixError(errno, "write to PAC helper");
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &zero);
      }
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

struct HelperOutcome {
  std::string output;
  bool answered = false;  // output holds one whole message
  std::string how;        // how the helper ended otherwise
};

// Whether a helper that gave `answer` may serve another request: only after
// a success. A failure may have left anything behind in the helper.
bool evaluationSucceeded(std::string_view answer) {
  StatusOr<pac::EvaluateReply> reply = pac::decodeEvaluateReply(answer);
  return reply.ok() && reply->ok;
}
bool settingsRead(std::string_view answer) { return pac::decodeDesktopReply(answer).ok(); }

// The resident memory of a process, from /proc; 0 when unreadable.
uint64_t residentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Tells the trace of the request `ctx` serves, if it is traced, that a
// helper failed: its code and message, and how it ended when it gave no
// answer.
// Whether the kernel offers Landlock, which the helpers' sandbox uses to
// confine their file reads; without it they run with seccomp alone. The
// helpers run under the same kernel, so the host asks it once.
bool kernelHasLandlock() {
  static const bool has = [] {
#if defined(SYS_landlock_create_ruleset)
    constexpr unsigned kVersion = 1u << 0;  // LANDLOCK_CREATE_RULESET_VERSION
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersion) > 0;
#else
    return false;
#endif
  }();
  return has;
}

constexpr std::string_view kNoLandlockNote =
    "the kernel has no Landlock: the PAC helper's file reads are not confined (seccomp and "
    "no_new_privs only)";

void traceHelper(const RequestContext* ctx, const Status& failure, std::string exit) {
  if (ctx == nullptr) return;
  if (RequestTrace* trace = ctx->trace()) {
    trace->setHelper({failure.code(), failure.message(), std::move(exit)});
  }
}

class PosixProxyResolver : public ProxyResolver {
 public:
  explicit PosixProxyResolver(PosixProxyOptions options) : options_(std::move(options)) {}
  ~PosixProxyResolver() override {
    {
      MutexLock lock(poolMu_);
      stopping_ = true;
      poolCv_.notifyAll();
    }
    if (starter_.joinable()) starter_.join();
    for (Child& child : idle_) endChild(child);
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
    std::optional<pac::DesktopReply> read;
    if (desktop && isGnomeFamilyDesktop(*desktop)) {
      StatusOr<pac::DesktopReply> settings = readDesktopSettings(ctx);
      if (!settings.ok()) return settings.status();
      if (settings->available) {
        c = configFromDesktop(*settings);
        fromDesktop = true;
      }
      if (options_.diagnostics) read = std::move(settings).value();
    }
    if (!fromDesktop) c = configFromEnvironment(env);
    if (options_.diagnostics) {
      MutexLock lock(options_.diagnostics->mu);
      options_.diagnostics->configRead = true;
      options_.diagnostics->fromDesktop = fromDesktop;
      options_.diagnostics->desktop = std::move(read);
      options_.diagnostics->config = c;
    }
    config.autoDetect = c.autoDetect ? 1 : 0;
    config.pac = newString(c.pac);
    config.proxy = newString(c.proxy);
    config.bypass = newString(c.bypass);
    return Status();
  }

  StatusOr<ProxySession> open(const char16_t*, uint32_t, const char16_t*, const char16_t*,
                              uint32_t) override {
    MutexLock lock(mu_);
    const uintptr_t id = nextSession_++;
    sessions_.insert(id);
    return reinterpret_cast<ProxySession>(id);
  }

  Status proxyForUrl(ProxySession session, const char16_t* url, const ProxyOptions& options,
                     ProxyInfo& info) override {
    {
      MutexLock lock(mu_);
      if (sessions_.count(reinterpret_cast<uintptr_t>(session)) == 0) {
        return Status::error("invalid session", 6);  // ERROR_INVALID_HANDLE
      }
    }
    pac::Request request;
    request.op = pac::Operation::kEvaluate;
    request.url = utf8Of(url);
    request.wpadAuthority = options_.wpadAuthority;
    request.limits = options_.limits;
    request.diagnostic = options_.diagnostics != nullptr;
    if ((options.flags & kAutoProxyConfigUrl) != 0 && options.pac != nullptr) {
      request.pacUrl = utf8Of(options.pac);
      if (request.pacUrl.empty()) return Status::error("empty PAC URL", kInvalidParameter);
    } else if ((options.flags & kAutoProxyAutoDetect) == 0) {
      return Status::error("neither a PAC URL nor automatic detection", kInvalidParameter);
    }
    // The evaluation runs to its end even when its caller gave up (it holds
    // its slot until then); the helper is not used again after such an answer.
    if (options.caller != nullptr && !kernelHasLandlock()) {
      if (RequestTrace* trace = options.caller->trace()) trace->note(kNoLandlockNote);
    }
    StatusOr<HelperOutcome> ran =
        runHelper(pac::encodeRequest(request), evaluationSucceeded, nullptr, options.caller);
    // A failure also goes to the caller's trace, with how the helper ended
    // when it gave no answer.
    const auto failed = [&options](Status status, std::string exit = {}) {
      traceHelper(options.caller, status, std::move(exit));
      return status;
    };
    if (!ran.ok()) {
      return failed(Status::error(ran.status().message(), kBadProxyScript), "did not run");
    }
    if (!ran->answered) {
      return failed(Status::error("PAC evaluation " + ran->how, kBadProxyScript), ran->how);
    }
    StatusOr<pac::EvaluateReply> reply =
        request.diagnostic ? keepDiagnostics(ran->output) : pac::decodeEvaluateReply(ran->output);
    if (!reply.ok()) return failed(Status::error(reply.status().message(), kBadProxyScript));
    if (!reply->ok) return failed(Status::error(reply->message, reply->code));
    const std::string_view answer = trim(reply->answer);
    if (answer.empty()) return failed(Status::error("PAC script gave no answer", kBadProxyScript));
    if (equalsIgnoringCase(trim(answer.substr(0, answer.find(';'))), "DIRECT")) {
      info.accessType = kAccessNoProxy;
      return Status();
    }
    info.accessType = kAccessNamedProxy;
    info.proxy = newString(answer);
    return Status();
  }

  void close(ProxySession session) override {
    MutexLock lock(mu_);
    sessions_.erase(reinterpret_cast<uintptr_t>(session));
  }

  void releaseString(char16_t* text) override { delete[] text; }

 private:
  std::optional<std::string> lookup(std::string_view name) const {
    if (!options_.environment) {
      const std::string n(name);
      const char* v = ::getenv(n.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    }
    for (const std::string& entry : *options_.environment) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        return entry.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  }

  // The result of a diagnostic answer; what it saw is kept in diagnostics.
  StatusOr<pac::EvaluateReply> keepDiagnostics(std::string_view answer) const {
    StatusOr<pac::DiagnosticReply> reply = pac::decodeDiagnosticReply(answer);
    if (!reply.ok()) return reply.status();
    MutexLock lock(options_.diagnostics->mu);
    options_.diagnostics->evaluations.push_back(*reply);
    return reply->result;
  }

  // The desktop's settings as the helper reads them. A read that fails, ends
  // with `ctx`, or does not arrive whole is a failure, never empty settings.
  StatusOr<pac::DesktopReply> readDesktopSettings(const RequestContext& ctx) const {
    pac::Request request;
    request.op = pac::Operation::kDesktopSettings;
    request.limits = options_.limits;
    StatusOr<HelperOutcome> ran = runHelper(pac::encodeRequest(request), settingsRead, &ctx);
    if (!ran.ok()) {
      if (!ctx.done()) traceHelper(&ctx, ran.status(), "did not run");
      return ran.status();
    }
    if (!ran->answered) {
      Status failed = Status::error("desktop settings read " + ran->how, kSettingsReadFailed);
      traceHelper(&ctx, failed, ran->how);
      return failed;
    }
    StatusOr<pac::DesktopReply> reply = pac::decodeDesktopReply(ran->output);
    if (!reply.ok()) {
      Status failed = Status::error(reply.status().message(), kSettingsReadFailed);
      traceHelper(&ctx, failed, {});
      return failed;
    }
    return reply;
  }

  // A started helper, waiting for a request or serving one.
  struct Child {
    pid_t pid = -1;
    UniqueFd input;                                   // the helper's standard input
    UniqueFd output;                                  // the helper's standard output
    unsigned requests = 0;                            // answered so far
    std::chrono::steady_clock::time_point idleSince;  // when it last answered
  };

  StatusOr<Child> spawnHelper() const {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return posixError(errno, "pipe");
    UniqueFd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return posixError(errno, "pipe");
    UniqueFd outRead(out[0]), outWrite(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string parent = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>(options_.helperPath.c_str()),
                    const_cast<char*>(parent.c_str()), nullptr};
    std::vector<char*> envp;
    if (options_.environment) {
      for (const std::string& e : *options_.environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
      }
      envp.push_back(nullptr);
    }
    Child child;
    const int spawned = posix_spawn(&child.pid, options_.helperPath.c_str(), &actions, &attr, argv,
                                    options_.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return posixError(spawned, options_.helperPath);
    child.input = std::move(inWrite);
    child.output = std::move(outRead);
    child.idleSince = std::chrono::steady_clock::now();
    return child;
  }

  static void reap(pid_t pid, int* statusOut = nullptr) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (statusOut != nullptr) *statusOut = status;
  }

  static void endChild(Child& child) {
    child.input.reset();
    ::kill(child.pid, SIGKILL);
    reap(child.pid);
  }

  // A helper for one request: one that waits in the pool, else a new one,
  // started by starter_. Fails when none could be started, or when `ctx`
  // ends or `deadline` passes first.
  StatusOr<Child> takeHelper(const RequestContext* ctx,
                             std::chrono::steady_clock::time_point deadline) const {
    UniqueLock lock(poolMu_);
    if (!starter_.joinable()) {
      try {
        starter_ = std::thread([this] { keepPool(); });
      } catch (const std::system_error& e) {
        return Status::error(std::string("cannot start the PAC helper thread: ") + e.what());
      }
    }
    used_ = true;
    while (true) {
      while (!idle_.empty()) {
        Child child = std::move(idle_.back());
        idle_.pop_back();
        int status;
        if (::waitpid(child.pid, &status, WNOHANG) == 0) {
          ++inUse_;
          poolCv_.notifyAll();
          return child;
        }
        // It ended while waiting (it was killed) and is now collected.
        child.pid = -1;
      }
      if (stopping_) return Status::error("PAC helpers are shutting down");
      ++wanted_;
      poolCv_.notifyAll();
      const uint64_t failures = startFailures_;
      while (idle_.empty() && !stopping_ && startFailures_ == failures &&
             (ctx == nullptr || !ctx->done()) && std::chrono::steady_clock::now() < deadline) {
        // Woken by a start; the short wait is for the end of ctx.
        poolCv_.waitFor(poolMu_, std::chrono::milliseconds(10));
      }
      --wanted_;
      if (!idle_.empty()) continue;
      if (startFailures_ != failures) return startFailure_;
      if (ctx != nullptr && ctx->done()) return ctx->err();
      if (std::chrono::steady_clock::now() >= deadline) {
        return Status::error("no PAC helper started in time");
      }
    }
  }

  // Gives back a helper that has answered its request: to the pool when it
  // may serve another, else it is ended and collected by starter_.
  void giveBack(Child&& child, bool reusable) const {
    ++child.requests;
    reusable = reusable && child.requests < options_.requestsPerHelper &&
               residentBytes(child.pid) <= options_.helperResidentBytes;
    MutexLock lock(poolMu_);
    --inUse_;
    if (reusable && !stopping_) {
      child.idleSince = std::chrono::steady_clock::now();
      idle_.push_back(std::move(child));
    } else if (!stopping_) {
      ::kill(child.pid, SIGKILL);
      exiting_.push_back(child.pid);
    } else {
      endChild(child);
    }
    poolCv_.notifyAll();
  }

  // Gives back a helper that has ended and been collected.
  void gone() const {
    MutexLock lock(poolMu_);
    --inUse_;
    poolCv_.notifyAll();
  }

  // Runs on starter_, for the life of the services. Helpers are started
  // from this one long-lived thread: the kernel ties a child's parent-death
  // signal to the thread that started it, so a helper that outlived the
  // thread of the request that started it would be killed while it waits.
  // Starts helpers for callers that wait for one and, from the first
  // request on, keeps options_.startedHelpers started; ends helpers beyond
  // those that waited idle for options_.idleHelperLifetime; collects the
  // helpers that were ended.
  void keepPool() const {
    UniqueLock lock(poolMu_);
    while (!stopping_) {
      for (auto it = exiting_.begin(); it != exiting_.end();) {
        int status;
        it = ::waitpid(*it, &status, WNOHANG) == 0 ? it + 1 : exiting_.erase(it);
      }
      const auto now = std::chrono::steady_clock::now();
      // idle_ is ordered by the end of each helper's last request: the
      // longest idle first.
      while (idle_.size() > options_.startedHelpers &&
             now - idle_.front().idleSince >= options_.idleHelperLifetime) {
        ::kill(idle_.front().pid, SIGKILL);
        exiting_.push_back(idle_.front().pid);
        idle_.erase(idle_.begin());
      }
      const size_t kept = used_ ? options_.startedHelpers : 0;
      if (idle_.size() < wanted_ || idle_.size() + inUse_ < kept) {
        lock.unlock();
        StatusOr<Child> child = spawnHelper();
        lock.lock();
        if (child.ok()) {
          idle_.push_back(std::move(child).value());
          poolCv_.notifyAll();
        } else {
          startFailure_ = child.status();
          ++startFailures_;
          poolCv_.notifyAll();
          poolCv_.waitFor(poolMu_, std::chrono::milliseconds(100));
        }
        continue;
      }
      auto wake = std::chrono::steady_clock::time_point::max();
      if (!exiting_.empty()) wake = now + std::chrono::milliseconds(5);
      if (idle_.size() > options_.startedHelpers) {
        wake = std::min(wake, idle_.front().idleSince + options_.idleHelperLifetime);
      }
      if (wake == std::chrono::steady_clock::time_point::max()) {
        poolCv_.wait(poolMu_);
      } else {
        poolCv_.waitUntil(poolMu_, wake);
      }
    }
  }

  // Sends `request` to a helper and collects its answer, killing the helper
  // when it overruns its wall time. With a context, the helper is also
  // killed (and collected) when the context ends, and the context's error
  // is returned. A helper whose answer `reusable` accepts, and that answered
  // before `caller` ended, goes back to the pool; every other one is ended.
  StatusOr<HelperOutcome> runHelper(const std::string& request,
                                    bool (*reusable)(std::string_view answer),
                                    const RequestContext* ctx = nullptr,
                                    const RequestContext* caller = nullptr) const {
    std::unique_ptr<ContextWakeup> wakeup;
    if (ctx != nullptr) {
      if (ctx->done()) return ctx->err();
      StatusOr<std::unique_ptr<ContextWakeup>> made = ContextWakeup::make(*ctx);
      if (!made.ok()) return made.status();
      wakeup = std::move(made).value();
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(options_.limits.wallMilliseconds) + kKillGrace;
    std::optional<Child> taken;
    for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
      StatusOr<Child> child = takeHelper(ctx, deadline);
      if (!child.ok()) return child.status();
      if (writeToPipe(child->input.get(), request).ok()) {
        taken = std::move(child).value();
      } else {
        // It ended before reading the request: another one takes it.
        endChild(*child);
        gone();
      }
    }
    if (!taken) return Status::error("PAC helpers end before reading their request");
    Child& child = *taken;

    HelperOutcome outcome;
    bool killed = false;
    char buf[16384];
    while (true) {
      if (ctx != nullptr && ctx->done()) {
        endChild(child);
        gone();
        return ctx->err();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(child.pid, SIGKILL);
        killed = true;
        break;
      }
      pollfd p[2] = {{child.output.get(), POLLIN, 0}, {wakeup ? wakeup->fd() : -1, POLLIN, 0}};
      const int timeout = wakeup ? wakeup->pollTimeoutMs(deadline) : static_cast<int>(left.count());
      const int ready = ::poll(p, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(child.output.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      outcome.output.append(buf, static_cast<size_t>(n));
      const StatusOr<size_t> length = pac::messageLength(outcome.output);
      if (!length.ok() || (*length != 0 && *length != outcome.output.size())) {
        // Not one message: nothing it says can be trusted.
        ::kill(child.pid, SIGKILL);
        killed = true;
        break;
      }
      if (*length != 0) {
        outcome.answered = true;
        giveBack(std::move(child),
                 reusable(outcome.output) && (caller == nullptr || !caller->done()));
        return outcome;
      }
    }
    int status = 0;
    reap(child.pid, &status);
    gone();
    if (killed) {
      outcome.how = "overran its time or sent what is not an answer";
    } else if (WIFSIGNALED(status)) {
      outcome.how = "ended by signal " + std::to_string(WTERMSIG(status));
    } else {
      outcome.how = "ended with status " + std::to_string(WEXITSTATUS(status));
    }
    return outcome;
  }

  const PosixProxyOptions options_;
  mutable Mutex poolMu_;
  mutable CondVar poolCv_;
  mutable std::vector<Child> idle_ GUARDED_BY(poolMu_);  // The longest idle first.
  mutable size_t inUse_ GUARDED_BY(poolMu_) = 0;         // Helpers serving a request.
  mutable size_t wanted_ GUARDED_BY(poolMu_) = 0;        // Callers waiting for a helper.
  mutable bool used_ GUARDED_BY(poolMu_) = false;        // A request has been made.
  mutable Status startFailure_ GUARDED_BY(poolMu_);      // The last failed start.
  mutable uint64_t startFailures_ GUARDED_BY(poolMu_) = 0;
  mutable std::vector<pid_t> exiting_ GUARDED_BY(poolMu_);  // Killed, collected by starter_.
  mutable bool stopping_ GUARDED_BY(poolMu_) = false;
  mutable std::thread starter_;  // Started under poolMu_; joined by the destructor.
  Mutex mu_;
  std::set<uintptr_t> sessions_ GUARDED_BY(mu_);
  uintptr_t nextSession_ GUARDED_BY(mu_) = 1;
};

}  // namespace

std::string defaultPacHelperPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "tarvix-pac";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "tarvix-pac";
}

std::shared_ptr<ProxyResolver> makePosixProxyResolver(PosixProxyOptions options) {
  return std::make_shared<PosixProxyResolver>(std::move(options));
}

std::shared_ptr<ProxyResolver> makeProxyResolver() {
  PosixProxyOptions options;
  options.helperPath = defaultPacHelperPath();
  options.startedHelpers = kStartedPacHelpers;
  return makePosixProxyResolver(std::move(options));
}

}  // namespace tarvix::platform
