#include "platform/dial_address.h"

#include <charconv>

namespace tarvix::platform {

bool splitDialAddress(std::string_view address, std::string& host, uint16_t& port) {
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    host = std::string(address.substr(1, close - 1));
    portText = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    portText = address.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
      value > 65535 || host.empty()) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace tarvix::platform
