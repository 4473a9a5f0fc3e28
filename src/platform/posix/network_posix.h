// The POSIX network facility with settings that tests may change.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/network.h"

namespace tarvix::platform {

struct PosixNetworkOptions {
  PosixNetworkOptions() = default;
  explicit(false) PosixNetworkOptions(std::string servers, std::string config = "")
      : dnsServers(std::move(servers)), resolverConfig(std::move(config)) {}

  // Name servers to ask instead of the system's ("ip:port,ip:port"); empty
  // uses the system's configuration.
  std::string dnsServers;
  // The resolver configuration file to read instead of /etc/resolv.conf;
  // empty reads the system's.
  std::string resolverConfig;
};

std::unique_ptr<Network> makePosixNetwork(PosixNetworkOptions options);

}  // namespace tarvix::platform
