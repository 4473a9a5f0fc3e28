// Base64 text of bytes: the standard alphabet of RFC 4648, padded with "=",
// without line breaks.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

std::string base64Encode(std::string_view bytes);

}  // namespace tarvix
