// tarvix-pac: the host's helper for what must not run inside the host. It
// answers requests read from standard input on standard output, one at a
// time, until its input ends. It evaluates PAC scripts, which are untrusted
// code from the network, under limits on script size, memory, CPU time and
// wall time counted for each request, and reads the desktop's proxy
// settings. Every request starts from nothing: the script is fetched again,
// runs in a new engine heap, and the settings are read again; nothing of one
// request is seen by the next. A request that fails or goes over a limit is
// the helper's last: it answers (or is killed) and ends, and the host starts
// another. It never outlives the process that started it, and keeps no
// descriptor but its standard streams.
//
// Usage: tarvix-pac <pid of the host>
#include <curl/curl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "pac_helper/desktop_settings.h"
#include "pac_helper/fetch.h"
#include "pac_helper/pac_runtime.h"
#include "pac_helper/sandbox_linux.h"
#include "platform/posix/pac_protocol.h"
#include "platform/proxy_resolver.h"
#include "unicode/windows1252.h"

namespace pac = tarvix::platform::pac;
using tarvix::Status;
using tarvix::StatusOr;

namespace {

constexpr int kExitBadStart = 3;
constexpr int kExitBadRequest = 4;
// The desktop's settings do not fit in one message: the host must not take
// a part of them for the whole.
constexpr int kExitSettingsTooLarge = 5;

void writeAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(kExitBadStart);
    done += static_cast<size_t>(n);
  }
}

// What a diagnostic request has seen so far; null for the host's requests.
pac::Diagnostics* gDiagnostics = nullptr;

// The answer to an evaluation, with what it saw when diagnostics were asked for.
std::string evaluateReply(const pac::EvaluateReply& reply) {
  if (gDiagnostics == nullptr) return pac::encodeEvaluateReply(reply);
  return pac::encodeDiagnosticReply({reply, *gDiagnostics});
}

// A failed request is the helper's last: whatever it left behind (a heap
// that hit its cap, a half-done fetch) goes with the process.
[[noreturn]] void fail(int code, std::string message) {
  pac::EvaluateReply reply;
  reply.code = code;
  reply.message = std::move(message);
  writeAll(evaluateReply(reply));
  _exit(0);
}

void onEngineFatal(const char* message) {
  fail(tarvix::platform::kBadProxyScript, std::string("script engine: ") + message);
}

// Closes every descriptor above the standard streams.
void closeInherited() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// The next request, whole; nullopt when the input ends between requests.
// The host sends a request only after the answer to the one before, so
// anything past the request's end is not what the host sends.
StatusOr<std::optional<std::string>> readRequest() {
  std::string in;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::error("read failed");
    if (n == 0) {
      if (in.empty()) return std::optional<std::string>();
      return Status::error("request cut short");
    }
    in.append(buf, static_cast<size_t>(n));
    StatusOr<size_t> length = pac::messageLength(in);
    if (!length.ok()) return length.status();
    if (*length == 0) continue;
    if (*length != in.size()) return Status::error("bytes after the request");
    return std::optional<std::string>(std::move(in));
  }
}

// The limits of one request. CPU time is counted from the request's start
// on the process's CPU clock: a timer that kills the helper when the request
// has used its share, whatever it is doing (a regular expression in the
// engine included). Wall time is an alarm whose default action ends the
// helper wherever it waits (a name lookup included).
class RequestLimits {
 public:
  bool ready() const { return ready_; }

  RequestLimits() {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    ready_ = ::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &cpuTimer_) == 0;
  }

  void start(const pac::Limits& limits) const {
#if !defined(TARVIX_NO_ADDRESS_SPACE_LIMIT)
    // The address sanitizer reserves terabytes of shadow memory up front.
    const rlimit addressSpace{static_cast<rlim_t>(limits.addressSpaceBytes),
                              static_cast<rlim_t>(limits.addressSpaceBytes)};
    ::setrlimit(RLIMIT_AS, &addressSpace);
#endif
    itimerspec cpu{};
    cpu.it_value.tv_sec = static_cast<time_t>(limits.cpuSeconds);
    if (limits.cpuSeconds == 0) cpu.it_value.tv_nsec = 1;  // none at all: at once
    ::timer_settime(cpuTimer_, 0, &cpu, nullptr);
    ::alarm(static_cast<unsigned>((limits.wallMilliseconds + 999) / 1000));
  }

  void stop() const {
    ::alarm(0);
    const itimerspec off{};
    ::timer_settime(cpuTimer_, 0, &off, nullptr);
  }

 private:
  timer_t cpuTimer_{};
  bool ready_ = false;
};

// Waits for the next request; a helper that stays idle for a second gives
// the memory its last request freed back to the system.
void waitForNextRequest() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, 1000)) < 0 && errno == EINTR) {
  }
  if (ready == 0) ::malloc_trim(0);
}

// The host of an absolute URL, without port and IPv6 brackets, as written.
std::string hostOf(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "";
  std::string authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - start - 3);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The answer to an evaluation in `engine`; returns only when it succeeded.
std::string evaluate(const pac::Request& request, tarvix::pachelper::PacEngineHandle engine) {
  using tarvix::platform::kAutodetectionFailed;
  using tarvix::platform::kBadProxyScript;
  using tarvix::platform::kScriptDownloadFailed;
  std::string pacUrl = request.pacUrl;
  if (pacUrl.empty()) {
    const std::string authority = request.wpadAuthority;
    const std::string name = hostOf("http://" + authority + "/");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
      fail(kAutodetectionFailed, "automatic detection found no PAC script");
    }
    freeaddrinfo(found);
    pacUrl = "http://" + authority + "/wpad.dat";
  }
  if (gDiagnostics != nullptr) gDiagnostics->scriptUrl = pacUrl;
  StatusOr<std::string> script = tarvix::pachelper::fetchScript(pacUrl, request.limits.scriptBytes,
                                                                request.limits.wallMilliseconds);
  if (!script.ok()) fail(kScriptDownloadFailed, script.status().message());
  if (gDiagnostics != nullptr) {
    gDiagnostics->fetched = true;
    gDiagnostics->scriptBytes = script->size();
    gDiagnostics->scriptSha256 = tarvix::pachelper::sha256Hex(*script);
  }
  // Intranet servers often serve scripts in the system's legacy code page:
  // what is not UTF-8 is read as Windows-1252, byte by byte.
  StatusOr<std::string> result = tarvix::pachelper::runPacScript(
      std::move(engine), tarvix::unicode::utf8OrWindows1252(*script), request.url,
      hostOf(request.url), request.limits.heapBytes);
  if (!result.ok()) fail(kBadProxyScript, result.status().message());
  pac::EvaluateReply reply;
  reply.ok = true;
  reply.answer = std::move(result).value();
  return evaluateReply(reply);
}

}  // namespace

int main(int argc, char** argv) {
  // End with the host: a browser that kills the host leaves no helper.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || std::to_string(::getppid()) != argv[1]) return kExitBadStart;
  closeInherited();
  // Done before the first request arrives: a helper started ahead of need
  // has it behind it when the request comes.
  const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  tarvix::pachelper::setFatalHandler(onEngineFatal);
  tarvix::pachelper::preparePacFunctions();
  // The engine heap of the next evaluation, made while no request waits
  // for it. It is that evaluation's alone: nothing runs in it before.
  tarvix::pachelper::PacEngineHandle engine = tarvix::pachelper::newPacEngine();
  const RequestLimits limits;
  if (!limits.ready()) return kExitBadStart;
#if !defined(TARVIX_PAC_NO_SANDBOX)
  // Locked down for good before the first request (sandbox_linux.h): a
  // script that took over the helper reaches no file but the settings,
  // resolver files and certificates, starts nothing and changes nothing.
  // Said on stderr, which the host discards; whoever runs the helper by
  // hand sees it.
  const auto say = [](const std::string& text) {
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return;
  };
  const StatusOr<tarvix::pachelper::SandboxReport> sandbox =
      tarvix::pachelper::lockDown(tarvix::pachelper::currentSandboxInputs());
  if (!sandbox.ok()) {
    say("tarvix-pac: no sandbox, no evaluation: " + sandbox.status().message() + "\n");
    return kExitBadStart;
  }
  say(sandbox.value().note);
#endif
  // From here on the helper only serves requests: what it needs from the
  // system for its whole life is set up above this point.
  while (true) {
    StatusOr<std::optional<std::string>> message = readRequest();
    if (!message.ok()) return kExitBadRequest;
    if (!message->has_value()) return 0;
    StatusOr<pac::Request> request = pac::decodeRequest(**message);
    if (!request.ok()) return kExitBadRequest;
    limits.start(request->limits);
    std::string reply;
    if (request->op == pac::Operation::kDesktopSettings) {
      reply = pac::encodeDesktopReply(tarvix::pachelper::readDesktopSettings());
      if (reply.size() > pac::kMaxMessageBytes) return kExitSettingsTooLarge;
    } else {
      pac::Diagnostics diagnostics;
      if (request->diagnostic) {
        gDiagnostics = &diagnostics;
        tarvix::pachelper::setTrace(&diagnostics);
      }
      if (!curlReady) fail(tarvix::platform::kScriptDownloadFailed, "curl_global_init failed");
      reply = evaluate(*request, std::move(engine));
      gDiagnostics = nullptr;
      tarvix::pachelper::setTrace(nullptr);
    }
    // Stopped before the answer leaves: a helper whose answer the host has
    // is not killed afterwards by the limits of the request it answered.
    limits.stop();
    writeAll(reply);
    if (engine == nullptr) engine = tarvix::pachelper::newPacEngine();
    waitForNextRequest();
  }
}
