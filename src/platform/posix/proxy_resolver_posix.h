// The proxy services on Linux: the user's configuration from the desktop's
// settings or the environment (linux_proxy_config.h), and PAC evaluation in
// the helper process tarvix-pac. A helper serves one request at a time and
// many over its life; it is ended and replaced after any request that
// failed, was given up, or went over a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/posix/linux_proxy_config.h"
#include "platform/posix/pac_protocol.h"
#include "platform/proxy_resolver.h"

namespace tarvix::platform {

// What the services saw, for a diagnostic tool (tarvix-client route). The
// host never asks for it: its requests and answers stay as they are.
struct ProxyDiagnostics {
  Mutex mu;
  // The last read of the user's configuration: where it came from, the
  // desktop's settings when they were read, and the record made of them.
  bool configRead GUARDED_BY(mu) = false;
  bool fromDesktop GUARDED_BY(mu) = false;
  std::optional<pac::DesktopReply> desktop GUARDED_BY(mu);
  LinuxProxyConfig config GUARDED_BY(mu);
  // Each evaluation's answer, with what the script called on the way.
  std::vector<pac::DiagnosticReply> evaluations GUARDED_BY(mu);
};

struct PosixProxyOptions {
  // The helper executable.
  std::string helperPath;
  // The environment as "NAME=value" texts, read for the configuration and
  // handed to the helper; nullopt: this process's own, read at each call.
  std::optional<std::vector<std::string>> environment;
  // Where automatic detection looks for its script: "wpad" or host:port.
  std::string wpadAuthority = "wpad";
  pac::Limits limits;
  // Helpers kept started for as long as the services live, so that an
  // evaluation does not wait for a helper to load; 0 starts them on demand.
  // Kept from the first request on.
  size_t startedHelpers = 0;
  // How long a helper beyond those waits for another request before it ends.
  std::chrono::milliseconds idleHelperLifetime{3000};
  // A helper ends after this many requests ...
  unsigned requestsPerHelper = 100;
  // ... or when its resident memory after an answer is above this.
  uint64_t helperResidentBytes = 32u << 20;
  // When set, evaluations are diagnostic ones and what they and the
  // configuration reads saw is kept here.
  std::shared_ptr<ProxyDiagnostics> diagnostics;
};

// Started helpers kept by makeProxyResolver: enough for one evaluation at
// a time; more are started when more run at once, and end when idle.
inline constexpr size_t kStartedPacHelpers = 1;

// The helper beside the running executable, named tarvix-pac.
std::string defaultPacHelperPath();

std::shared_ptr<ProxyResolver> makePosixProxyResolver(PosixProxyOptions options);

}  // namespace tarvix::platform
