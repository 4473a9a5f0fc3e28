// The platform facilities an operation may use, handed to `handle` by the
// caller of `serve`. Each pointer is owned by the caller and outlives `serve`.
#pragma once

namespace tarvix {
namespace platform {
class IdentityStore;
class Files;
class Network;
}  // namespace platform

struct HostServices {
  platform::IdentityStore* identity = nullptr;
  platform::Files* files = nullptr;
  platform::Network* network = nullptr;
};

}  // namespace tarvix
