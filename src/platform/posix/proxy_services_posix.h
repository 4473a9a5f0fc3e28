// The proxy services on Linux: the user's configuration from the desktop's
// settings or the environment (linux_proxy_config.h), and PAC evaluation in
// the helper process tarvix-pac, one process per evaluation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/pac_protocol.h"
#include "platform/proxy_services.h"

namespace tarvix::platform {

struct PosixProxyOptions {
  // The helper executable.
  std::string helperPath;
  // The environment as "NAME=value" texts, read for the configuration and
  // handed to the helper; nullopt: this process's own, read at each call.
  std::optional<std::vector<std::string>> environment;
  // Where automatic detection looks for its script: "wpad" or host:port.
  std::string wpadAuthority = "wpad";
  pac::Limits limits;
  // Helpers kept started and waiting for a request, so that an evaluation
  // does not wait for a helper to load; 0 starts each one on demand. The
  // pool is filled from the first evaluation on.
  size_t startedHelpers = 0;
};

// Started helpers kept by makeProxyServices: one per evaluation that may run
// at once.
inline constexpr size_t kStartedPacHelpers = 4;

// The helper beside the running executable, named tarvix-pac.
std::string defaultPacHelperPath();

std::shared_ptr<ProxyServices> makePosixProxyServices(PosixProxyOptions options);

}  // namespace tarvix::platform
