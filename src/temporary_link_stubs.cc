// Temporary: link stand-ins until the network facility and the probe
// operation are merged into this branch. Remove together with the commented
// add_subdirectory(src/probe) line of the top CMakeLists.txt.
#include <memory>

#include "platform/network.h"
#include "probe/probe.h"

namespace tarvix {
namespace platform {
std::unique_ptr<Network> makeNetwork() { return nullptr; }
}  // namespace platform
namespace probe {
void probeOperation(const RequestContext&, const ProbeSettings&, platform::Network&, Reply&) {}
}  // namespace probe
}  // namespace tarvix
