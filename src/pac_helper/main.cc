// tarvix-pac: the host's helper for what must not run inside the host. It
// reads one request from standard input, answers on standard output and
// ends. It evaluates PAC scripts, which are untrusted code from the network,
// under limits on script size, memory, CPU time and wall time, and reads the
// desktop's proxy settings. It never outlives the process that started it,
// and keeps no descriptor but its standard streams.
//
// Usage: tarvix-pac <pid of the host>
#include <curl/curl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "pac_helper/desktop_settings.h"
#include "pac_helper/fetch.h"
#include "pac_helper/pac_runtime.h"
#include "platform/posix/pac_protocol.h"
#include "platform/proxy_services.h"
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

[[noreturn]] void answer(const pac::EvaluateReply& reply) {
  writeAll(pac::encodeEvaluateReply(reply));
  _exit(0);
}

[[noreturn]] void fail(int code, std::string message) {
  pac::EvaluateReply reply;
  reply.code = code;
  reply.message = std::move(message);
  answer(reply);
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

StatusOr<std::string> readRequest() {
  std::string in;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::error("read failed");
    if (n == 0) return in;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > pac::kMaxMessageBytes) return Status::error("request too large");
  }
}

void setLimit(int resource, uint64_t value) {
  rlimit l{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  ::setrlimit(resource, &l);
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

[[noreturn]] void evaluate(const pac::Request& request) {
  using tarvix::platform::kAutodetectionFailed;
  using tarvix::platform::kBadProxyScript;
  using tarvix::platform::kScriptDownloadFailed;
#if !defined(TARVIX_NO_ADDRESS_SPACE_LIMIT)
  // The address sanitizer reserves terabytes of shadow memory up front.
  setLimit(RLIMIT_AS, request.limits.addressSpaceBytes);
#endif
  setLimit(RLIMIT_CPU, request.limits.cpuSeconds);
  // Past the wall time the default action of SIGALRM ends the helper,
  // wherever it is waiting (a name lookup included).
  ::alarm(static_cast<unsigned>((request.limits.wallMilliseconds + 999) / 1000));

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
  StatusOr<std::string> script = tarvix::pachelper::fetchScript(pacUrl, request.limits.scriptBytes,
                                                                request.limits.wallMilliseconds);
  if (!script.ok()) fail(kScriptDownloadFailed, script.status().message());
  // Intranet servers often serve scripts in the system's legacy code page:
  // what is not UTF-8 is read as Windows-1252, byte by byte.
  StatusOr<std::string> result =
      tarvix::pachelper::runPacScript(tarvix::unicode::utf8OrWindows1252(*script), request.url,
                                      hostOf(request.url), request.limits.heapBytes);
  if (!result.ok()) fail(kBadProxyScript, result.status().message());
  pac::EvaluateReply reply;
  reply.ok = true;
  reply.answer = std::move(result).value();
  answer(reply);
}

}  // namespace

int main(int argc, char** argv) {
  // End with the host: a browser that kills the host leaves no helper.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || std::to_string(::getppid()) != argv[1]) return kExitBadStart;
  closeInherited();
  // Done before the request arrives: a helper started ahead of need has it
  // behind it when the request comes.
  const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  StatusOr<std::string> message = readRequest();
  if (!message.ok()) return kExitBadRequest;
  StatusOr<pac::Request> request = pac::decodeRequest(*message);
  if (!request.ok()) return kExitBadRequest;
  if (request->op == pac::Operation::kDesktopSettings) {
    ::alarm(static_cast<unsigned>((request->limits.wallMilliseconds + 999) / 1000));
    const std::string reply = pac::encodeDesktopReply(tarvix::pachelper::readDesktopSettings());
    if (reply.size() > pac::kMaxMessageBytes) return kExitSettingsTooLarge;
    writeAll(reply);
    return 0;
  }
  tarvix::pachelper::setFatalHandler(onEngineFatal);
  if (!curlReady) fail(tarvix::platform::kScriptDownloadFailed, "curl_global_init failed");
  evaluate(*request);
}
