// UUID text: 36 characters, lower-case hexadecimal digits in groups of 8, 4,
// 4, 4 and 12 separated by hyphens. Upper-case digits are refused.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvix {

// True when `text` is exactly UUID text.
bool isUuidText(std::string_view text);

// Formats 16 bytes as UUID text.
std::string formatUuid(const std::array<uint8_t, 16>& bytes);

}  // namespace tarvix
