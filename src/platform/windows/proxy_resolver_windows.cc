// The proxy services on Windows: WinHTTP reads the current user's settings
// and evaluates PAC scripts (and automatic detection) itself, synchronously,
// on the calling thread. Strings WinHTTP hands out are freed with GlobalFree.
#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include "platform/proxy_resolver.h"
#include "platform/windows/windows_error.h"

namespace tarvix::platform {
namespace {

// char16_t and wchar_t are both UTF-16 code units here, so the strings cross
// the boundary by a cast.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t must be UTF-16");

// The codes the logic looks at are WinHTTP's own.
static_assert(kAutodetectionFailed == ERROR_WINHTTP_AUTODETECTION_FAILED);
static_assert(kScriptDownloadFailed == ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
static_assert(kBadProxyScript == ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
static_assert(kAccessNoProxy == WINHTTP_ACCESS_TYPE_NO_PROXY);
static_assert(kAccessNamedProxy == WINHTTP_ACCESS_TYPE_NAMED_PROXY);
static_assert(kAutoProxyAutoDetect == WINHTTP_AUTOPROXY_AUTO_DETECT);
static_assert(kAutoProxyConfigUrl == WINHTTP_AUTOPROXY_CONFIG_URL);
static_assert(kAutoDetectDhcpAndDns ==
              (WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A));

char16_t* toChar16(LPWSTR s) { return reinterpret_cast<char16_t*>(s); }
const wchar_t* toWchar(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

void globalFree(LPWSTR s) {
  if (s != nullptr) ::GlobalFree(s);
}

// WinHTTP's codes have no text in the system's message table; its own module
// has them on Windows.
Status winhttpError(DWORD code, std::string_view context) {
  const HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  wchar_t* text = nullptr;
  const DWORD n =
      module == nullptr
          ? 0
          : ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) return windowsError(code, context);
  std::wstring_view w(text, n);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) {
    w.remove_suffix(1);
  }
  std::string message(context);
  message += ": " + toUtf8(w);
  ::LocalFree(text);
  return Status::error(std::move(message), static_cast<int>(code));
}

class WindowsProxyResolver final : public ProxyResolver {
 public:
  // The settings are read from the user's registry hive, which answers at
  // once: the context is looked at before the read only.
  Status currentUserConfig(const RequestContext& ctx, UserProxyConfig& config) override {
    if (ctx.done()) return ctx.err();
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&c)) {
      return winhttpError(::GetLastError(), "WinHttpGetIEProxyConfigForCurrentUser");
    }
    config.autoDetect = c.fAutoDetect ? 1 : 0;
    config.pac = toChar16(c.lpszAutoConfigUrl);
    config.proxy = toChar16(c.lpszProxy);
    config.bypass = toChar16(c.lpszProxyBypass);
    return Status();
  }

  StatusOr<ProxySession> open(const char16_t* agent, uint32_t accessType, const char16_t* proxyName,
                              const char16_t* proxyBypass, uint32_t flags) override {
    HINTERNET session =
        ::WinHttpOpen(toWchar(agent), accessType, toWchar(proxyName), toWchar(proxyBypass), flags);
    if (session == nullptr) return winhttpError(::GetLastError(), "WinHttpOpen");
    return static_cast<ProxySession>(session);
  }

  Status proxyForUrl(ProxySession session, const char16_t* url, const ProxyOptions& options,
                     ProxyInfo& info) override {
    WINHTTP_AUTOPROXY_OPTIONS o{};
    o.dwFlags = options.flags;
    o.dwAutoDetectFlags = options.autoDetect;
    o.lpszAutoConfigUrl = toWchar(options.pac);
    o.lpvReserved = options.reserved;
    o.dwReserved = options.reservedNumber;
    o.fAutoLogonIfChallenged = options.autoLogin != 0;
    WINHTTP_PROXY_INFO answer{};
    if (!::WinHttpGetProxyForUrl(static_cast<HINTERNET>(session), toWchar(url), &o, &answer)) {
      const DWORD code = ::GetLastError();
      // A failed call should store nothing; should it have, nothing leaks.
      globalFree(answer.lpszProxy);
      globalFree(answer.lpszProxyBypass);
      return winhttpError(code, "WinHttpGetProxyForUrl");
    }
    info.accessType = answer.dwAccessType;
    info.proxy = toChar16(answer.lpszProxy);
    info.bypass = toChar16(answer.lpszProxyBypass);
    return Status();
  }

  void close(ProxySession session) override {
    ::WinHttpCloseHandle(static_cast<HINTERNET>(session));
  }

  void releaseString(char16_t* text) override {
    if (text != nullptr) ::GlobalFree(text);
  }
};

}  // namespace

std::shared_ptr<ProxyResolver> makeProxyResolver() {
  return std::make_shared<WindowsProxyResolver>();
}

}  // namespace tarvix::platform
