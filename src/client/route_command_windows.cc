// tarvix-client route on Windows: the host's route resolution with the
// platform's proxy services (WinHTTP, in this process as in the host),
// watched through a recording wrapper so that the settings read and every
// evaluation's question and answer can be explained afterwards. WinHTTP
// fetches and runs the script itself and hands out only its answer; the tool
// downloads the script once more on its own to show its size and SHA-256.
//
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/request_context.h"
#include "client/options.h"
#include "client/route_command.h"
#include "client/route_report.h"
#include "platform/proxy_resolver.h"
#include "route/pac.h"
#include "route/platform_strings.h"
#include "route/resolve_route.h"
#include "rules/route_policy.h"
#include "rules/target.h"

namespace tarvix::client {
namespace {

constexpr const char* kRouteUsageWindows =
    "usage: tarvix-client route ORIGIN [--pac URL | --route system|direct|fixed|pac]\n"
    "                           [--proxy URL] [--allow-direct] [--timeout MS]\n"
    "\n"
    "Resolves the route the host would take to ORIGIN (an https:// origin) and\n"
    "explains it. --pac URL evaluates that PAC script (mode pac) with WinHTTP, as\n"
    "the host does, and prints the proxy chosen or the failure's code and\n"
    "WinHTTP's message. WinHTTP downloads and runs the script itself and gives no\n"
    "alert texts or dnsResolve answers; the size and SHA-256 shown are of this\n"
    "tool's own download of the script. Without --pac the\n"
    "mode is system: the WinHTTP current-user record (WinHttpGetIEProxyConfig-\n"
    "ForCurrentUser), the bypass rules after translation, the rule that matched\n"
    "and the route. --timeout is the probe's budget the resolution runs under\n"
    "(default 10000 ms). --host is accepted and not needed: no helper runs.\n"
    "Exit status: 0 a route results, 1 no route (or the policy is refused),\n"
    "2 usage error, 3 the tool failed.\n";

// One call of proxyForUrl: what was asked and what WinHTTP answered.
struct Evaluation {
  std::string url;
  std::string pacUrl;
  bool autoDetect = false;
  bool done = false;
  Status status;
  uint32_t accessType = 0;
  std::string proxy;
  std::string bypass;
};

// What the wrapped services saw.
struct Record {
  std::mutex mu;
  bool configAsked = false;
  Status configStatus;
  SystemSettings config;
  std::vector<Evaluation> evaluations;
};

// Passes every call on to the platform's services and keeps a copy of what
// went in and came out. Safe for concurrent use, as the wrapped one is.
class RecordingProxyResolver final : public platform::ProxyResolver {
 public:
  RecordingProxyResolver(std::shared_ptr<platform::ProxyResolver> inner,
                         std::shared_ptr<Record> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}

  Status currentUserConfig(const RequestContext& ctx, platform::UserProxyConfig& config) override {
    Status s = inner_->currentUserConfig(ctx, config);
    std::lock_guard<std::mutex> lock(record_->mu);
    record_->configAsked = true;
    record_->configStatus = s;
    if (s.ok()) {
      record_->config =
          SystemSettings{config.autoDetect != 0, route::utf16String(config.pac),
                         route::utf16String(config.proxy), route::utf16String(config.bypass)};
    }
    return s;
  }

  StatusOr<platform::ProxySession> open(const char16_t* agent, uint32_t accessType,
                                        const char16_t* proxyName, const char16_t* proxyBypass,
                                        uint32_t flags) override {
    return inner_->open(agent, accessType, proxyName, proxyBypass, flags);
  }

  Status proxyForUrl(platform::ProxySession session, const char16_t* url,
                     const platform::ProxyOptions& options, platform::ProxyInfo& info) override {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(record_->mu);
      Evaluation e;
      e.url = route::utf16String(url);
      e.pacUrl = route::utf16String(options.pac);
      e.autoDetect = (options.flags & platform::kAutoProxyAutoDetect) != 0;
      record_->evaluations.push_back(std::move(e));
      index = record_->evaluations.size() - 1;
    }
    Status s = inner_->proxyForUrl(session, url, options, info);
    std::lock_guard<std::mutex> lock(record_->mu);
    Evaluation& e = record_->evaluations[index];
    e.done = true;
    e.status = s;
    if (s.ok()) {
      e.accessType = info.accessType;
      e.proxy = route::utf16String(info.proxy);
      e.bypass = route::utf16String(info.bypass);
    }
    return s;
  }

  void close(platform::ProxySession session) override { inner_->close(session); }
  void releaseString(char16_t* text) override { inner_->releaseString(text); }

 private:
  std::shared_ptr<platform::ProxyResolver> inner_;
  std::shared_ptr<Record> record_;
};

// The script as this tool downloads it, for its size and hash.
struct Download {
  std::string error;  // empty: fetched
  DWORD httpStatus = 0;
  std::string body;
};

// Closes a WinHTTP handle at the end of its scope.
struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

std::string lastError(const char* call) {
  const DWORD code = ::GetLastError();
  return std::string(call) + " failed with " + std::to_string(code);
}

// Fetches `url` directly (no proxy), at most 4 MiB, within about 10 s.
Download download(const std::string& url) {
  Download d;
  std::wstring wurl(url.size(), L'\0');
  wurl.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, url.data(),
                                                        static_cast<int>(url.size()), wurl.data(),
                                                        static_cast<int>(url.size()))));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) {
    d.error = lastError("WinHttpCrackUrl");
    return d;
  }
  const std::wstring hostName(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path;
  if (parts.lpszUrlPath != nullptr) path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  InternetHandle session{::WinHttpOpen(L"tarvix-client", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) {
    d.error = lastError("WinHttpOpen");
    return d;
  }
  ::WinHttpSetTimeouts(session.h, 10000, 10000, 10000, 10000);
  InternetHandle connection{::WinHttpConnect(session.h, hostName.c_str(), parts.nPort, 0)};
  if (connection.h == nullptr) {
    d.error = lastError("WinHttpConnect");
    return d;
  }
  InternetHandle request{::WinHttpOpenRequest(
      connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
  if (request.h == nullptr) {
    d.error = lastError("WinHttpOpenRequest");
    return d;
  }
  if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0)) {
    d.error = lastError("WinHttpSendRequest");
    return d;
  }
  if (!::WinHttpReceiveResponse(request.h, nullptr)) {
    d.error = lastError("WinHttpReceiveResponse");
    return d;
  }
  DWORD size = sizeof d.httpStatus;
  ::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &d.httpStatus, &size,
                        WINHTTP_NO_HEADER_INDEX);
  constexpr size_t kMaxScript = 4u << 20;
  char buffer[16384];
  while (d.body.size() <= kMaxScript) {
    DWORD got = 0;
    if (!::WinHttpReadData(request.h, buffer, sizeof buffer, &got)) {
      d.error = lastError("WinHttpReadData");
      return d;
    }
    if (got == 0) break;
    d.body.append(buffer, got);
  }
  if (d.body.size() > kMaxScript) d.error = "the script is larger than 4 MiB";
  return d;
}

// Lower-case hex SHA-256 of `data` (BCrypt), or empty on failure.
std::string sha256Hex(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return "";
  unsigned char digest[32] = {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  if (::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    ok = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                          static_cast<ULONG>(data.size()), 0) == 0 &&
         ::BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void printDownload(const std::string& url) {
  const Download d = download(url);
  if (!d.error.empty()) {
    std::printf("  this tool's own download: %s\n", d.error.c_str());
  } else if (d.httpStatus != 200) {
    std::printf("  this tool's own download: HTTP %lu\n", static_cast<unsigned long>(d.httpStatus));
  } else {
    std::printf("  size:       %llu bytes (this tool's own download)\n",
                static_cast<unsigned long long>(d.body.size()));
    std::printf("  SHA-256:    %s\n", sha256Hex(d.body).c_str());
  }
}

void printEvaluation(const Evaluation& e) {
  if (e.pacUrl.empty()) {
    std::printf("automatic detection (WinHTTP, DHCP and DNS) for %s\n", e.url.c_str());
  } else {
    std::printf("PAC script:   %s\n", e.pacUrl.c_str());
    printDownload(e.pacUrl);
    std::printf("  asked for:  %s\n", e.url.c_str());
  }
  std::printf(
      "  evaluated by WinHTTP (WinHttpGetProxyForUrl), which downloads and runs the script "
      "itself: its alert texts and dnsResolve answers are not available\n");
  if (!e.done) {
    std::printf("  still running when the tool ended\n");
    return;
  }
  if (e.status.ok()) {
    if (e.accessType == platform::kAccessNamedProxy) {
      std::printf("  answer:     proxy %s (access type %u)\n", quoted(e.proxy).c_str(),
                  static_cast<unsigned>(e.accessType));
    } else if (e.accessType == platform::kAccessNoProxy) {
      std::printf("  answer:     DIRECT (access type %u)\n", static_cast<unsigned>(e.accessType));
    } else {
      std::printf("  answer:     access type %u, proxy %s\n", static_cast<unsigned>(e.accessType),
                  quoted(e.proxy).c_str());
    }
    if (!e.bypass.empty()) std::printf("  bypass:     %s\n", quoted(e.bypass).c_str());
    return;
  }
  const int code = e.status.code();
  const char* meaning = pacCodeMeaning(code);
  std::printf("  failed:     %d%s%s%s\n", code, meaning ? " (" : "", meaning ? meaning : "",
              meaning ? ")" : "");
  std::printf("  WinHTTP:    %s\n", e.status.message().c_str());
}

void printSettings(const SystemSettings& c) {
  std::printf(
      "settings:     WinHTTP current-user record (WinHttpGetIEProxyConfigForCurrentUser; "
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings)\n");
  std::printf("  auto-detect:         %s\n", c.autoDetect ? "on" : "off");
  std::printf("  auto-config URL:     %s\n", orNone(c.pac).c_str());
  std::printf("  proxy:               %s\n", orNone(c.proxy).c_str());
  std::printf("  bypass list:         %s\n", orNone(c.bypass).c_str());
}

}  // namespace

int runRouteCommand(const std::vector<std::string>& args) {
  StatusOr<std::optional<RouteOptions>> parsed = parseRouteOptions(args, kRouteUsageWindows);
  if (!parsed.ok()) return routeUsageError(parsed.status().message());
  if (!parsed->has_value()) return kExitOk;
  const RouteOptions& o = **parsed;

  StatusOr<rules::Url> target = rules::parseTarget(o.origin);
  if (!target.ok()) {
    return routeUsageError("origin \"" + o.origin + "\": " + target.status().message());
  }
  printRouteHeader(o, *target);
  if (o.mode == "pac" || o.mode == "system") {
    std::printf("evaluated by: WinHTTP in this process, as the host does\n");
  }
  const rules::RoutePolicy policy{o.mode, o.proxyUrl, o.pacUrl, o.allowDirect};
  if (Status s = rules::validateRoute(policy); !s.ok()) {
    std::printf("route:        none: the host refuses this policy: %s\n", s.message().c_str());
    return kExitFailed;
  }

  auto record = std::make_shared<Record>();
  route::RouteResources services{
      std::make_shared<RecordingProxyResolver>(platform::makeProxyResolver(), record),
      std::make_shared<route::PacSlots>(route::kPacSlotCount)};
  const RequestContext ctx =
      RequestContext::background().withTimeout(std::chrono::milliseconds(o.timeoutMs));
  const rules::Route result = route::resolveRoute(ctx, services, policy, *target);
  // An evaluation the budget gave up on still ends on its own; wait for it
  // for a while so that its answer can be shown.
  const bool settled = services.pacSlots->waitAvailable(
      route::kPacSlotCount, std::chrono::steady_clock::now() + std::chrono::seconds(20));

  std::lock_guard<std::mutex> lock(record->mu);
  if (o.mode == "system") {
    if (record->configAsked && record->configStatus.ok()) {
      const SystemSettings& c = record->config;
      printSettings(c);
      if (!c.pac.empty()) {
        std::printf("decided by:   the auto-config URL (no fallback to the rest)\n");
      } else if (c.autoDetect) {
        std::printf("decided by:   automatic detection\n");
      }
      for (const Evaluation& e : record->evaluations) printEvaluation(e);
      const bool detectionFoundNothing =
          c.pac.empty() && c.autoDetect && !record->evaluations.empty() &&
          record->evaluations.back().done &&
          record->evaluations.back().status.code() == platform::kAutodetectionFailed;
      if (detectionFoundNothing) {
        std::printf("automatic detection found no script: the static settings apply\n");
      }
      if ((c.pac.empty() && !c.autoDetect) || detectionFoundNothing) explainStatic(c, *target);
    } else if (record->configAsked) {
      std::printf("settings:     could not be read: %s\n", record->configStatus.message().c_str());
    } else {
      std::printf("settings:     not read\n");
    }
  } else {
    for (const Evaluation& e : record->evaluations) printEvaluation(e);
  }
  if (!settled) std::printf("(a PAC evaluation was still running when the tool ended)\n");
  return printRouteOutcome(result, [&] {
    if (pacCodeMeaning(result.status().code()) != nullptr && record->evaluations.empty()) {
      std::printf("  no answer from WinHTTP: %s\n", result.status().message().c_str());
    }
  });
}

}  // namespace tarvix::client
