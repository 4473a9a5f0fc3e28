// The Windows network facility with settings that tests may change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/network.h"

namespace tarvix::platform {

struct WindowsNetworkOptions {
  // Replaces the system's name lookup (GetAddrInfoW) when set: given a DNS
  // name, returns its addresses as IP literals, in the order to try them.
  // Runs on a lookup thread shared by the process and is waited for only
  // while the dial's context lasts, so it may block; it must not refer to
  // anything the caller destroys.
  std::function<StatusOr<std::vector<std::string>>(const std::string& name)> lookup;
};

std::unique_ptr<Network> makeWindowsNetwork(WindowsNetworkOptions options);

}  // namespace tarvix::platform
