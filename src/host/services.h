// The platform facilities an operation may use, handed to `handle` by the
// caller of `serve`. Each pointer is owned by the caller and outlives `serve`.
#pragma once

namespace tarvix {
namespace platform {
class IdentityStore;
class Files;
class Network;
}  // namespace platform
namespace route {
struct RouteServices;
}  // namespace route

struct HostServices {
  platform::IdentityStore* identity = nullptr;
  platform::Files* files = nullptr;
  platform::Network* network = nullptr;
  // The proxy services and the process-wide PAC slots of route resolution.
  const route::RouteServices* routes = nullptr;
};

}  // namespace tarvix
