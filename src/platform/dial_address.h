// The dial address of the network facility: "host:port", an IPv6 host in
// square brackets. Shared by every implementation of the facility.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvix::platform {

// Splits `address` into the host (without brackets) and a port from 1 to
// 65535; false when it is not of that form or the host is empty.
bool splitDialAddress(std::string_view address, std::string& host, uint16_t& port);

}  // namespace tarvix::platform
