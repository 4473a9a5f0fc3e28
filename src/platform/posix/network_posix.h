// The POSIX network facility with settings that tests may change.
#pragma once

#include <memory>
#include <string>

#include "platform/network.h"

namespace tarvix::platform {

struct PosixNetworkOptions {
  // Name servers to ask instead of the system's ("ip:port,ip:port"); empty
  // uses the system's configuration.
  std::string dnsServers;
};

std::unique_ptr<Network> makePosixNetwork(PosixNetworkOptions options);

}  // namespace tarvix::platform
