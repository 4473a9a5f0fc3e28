// The proxy resolver: the current user's proxy configuration and the
// evaluation of a PAC script (or of automatic detection) for one URL.
//
// The records mirror the platform's own (WinHTTP on Windows) field for field.
// Strings are NUL-terminated UTF-16. A string that a successful call stores
// in a record belongs to the caller, who gives it back with releaseString
// exactly once; when a call fails, the record holds nothing to release.
//
// Failures carry the platform's error number as their code. The codes the
// logic looks at are below; any other failure carries the platform's text.
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>

#include "base/request_context.h"
#include "base/status.h"

namespace tarvix::platform {

// Automatic detection found no PAC script (ERROR_WINHTTP_AUTODETECTION_FAILED).
inline constexpr int kAutodetectionFailed = 12180;
// The PAC script could not be downloaded (ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT).
inline constexpr int kScriptDownloadFailed = 12167;
// The PAC script failed or gave no usable answer (ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT).
inline constexpr int kBadProxyScript = 12166;

// Access types of a session and of an answer.
inline constexpr uint32_t kAccessNoProxy = 1;     // WINHTTP_ACCESS_TYPE_NO_PROXY
inline constexpr uint32_t kAccessNamedProxy = 3;  // WINHTTP_ACCESS_TYPE_NAMED_PROXY

// Flags of ProxyOptions.
inline constexpr uint32_t kAutoProxyAutoDetect = 1;  // WINHTTP_AUTOPROXY_AUTO_DETECT
inline constexpr uint32_t kAutoProxyConfigUrl = 2;   // WINHTTP_AUTOPROXY_CONFIG_URL
// Detection by DHCP (1) and by DNS (2).
inline constexpr uint32_t kAutoDetectDhcpAndDns = 3;

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG.
struct UserProxyConfig {
  uint32_t autoDetect = 0;     // nonzero: automatic detection is on
  char16_t* pac = nullptr;     // the PAC URL; may be null
  char16_t* proxy = nullptr;   // the static proxy list; may be null
  char16_t* bypass = nullptr;  // the bypass list; may be null
};

// WINHTTP_AUTOPROXY_OPTIONS.
struct ProxyOptions {
  uint32_t flags = 0;
  uint32_t autoDetect = 0;
  const char16_t* pac = nullptr;
  void* reserved = nullptr;
  uint32_t reservedNumber = 0;
  uint32_t autoLogin = 0;
  // Not the platform's: the request the evaluation serves, or null. An
  // implementation may look at it once the answer is there, to learn that the
  // caller gave up waiting; it does not end the evaluation sooner.
  const RequestContext* caller = nullptr;
};

// WINHTTP_PROXY_INFO.
struct ProxyInfo {
  uint32_t accessType = 0;
  char16_t* proxy = nullptr;   // the proxy list of the answer; may be null
  char16_t* bypass = nullptr;  // the bypass list of the answer; may be null
};

// An open session (HINTERNET). Null is never a valid session.
using ProxySession = void*;

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;

  // Fills `config` (zeroed by the caller) with the current user's settings.
  // Any string may be null. Gives up with the context's error when `ctx`
  // ends first. On failure `config` is left holding nothing.
  virtual Status currentUserConfig(const RequestContext& ctx, UserProxyConfig& config) = 0;

  // Opens a session for evaluations. `proxyName` and `proxyBypass` may be
  // null. Returns a non-null session, or the failure.
  virtual StatusOr<ProxySession> open(const char16_t* agent, uint32_t accessType,
                                      const char16_t* proxyName, const char16_t* proxyBypass,
                                      uint32_t flags) = 0;

  // Evaluates `url` with the PAC script or automatic detection that
  // `options` name, and fills `info` (zeroed by the caller). Blocks until
  // the platform answers; no caller's context bounds it. Fails with
  // kAutodetectionFailed when automatic detection found no script.
  virtual Status proxyForUrl(ProxySession session, const char16_t* url, const ProxyOptions& options,
                             ProxyInfo& info) = 0;

  // Closes a session from open. Errors are ignored.
  virtual void close(ProxySession session) = 0;

  // Gives back one non-null string that a successful call stored in a
  // record. Errors are ignored.
  virtual void releaseString(char16_t* text) = 0;
};

// The platform's proxy services. Shared, so that an evaluation that outlives
// its caller keeps the facility alive until it ends.
std::shared_ptr<ProxyResolver> makeProxyResolver();

}  // namespace tarvix::platform
