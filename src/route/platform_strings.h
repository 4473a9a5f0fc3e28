// Texts to and from the strings of the proxy services: NUL-terminated UTF-16
// that the platform allocates and the caller gives back.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/proxy_resolver.h"

namespace tarvix::route {

// Longest platform string read, in UTF-16 code units; a longer one is cut.
inline constexpr size_t kMaxPlatformStringUnits = 32768;
inline constexpr std::string_view kTextHoldsNul = "text holds a NUL character";

// The UTF-8 text of a platform string: empty for null; otherwise the units up
// to the first NUL, at most kMaxPlatformStringUnits of them, with every
// unpaired surrogate read as U+FFFD.
std::string utf16String(const char16_t* text);

// The NUL-terminated UTF-16 form of UTF-8 text. Fails with "text holds a NUL
// character" when it does, since the platform could not see past it.
StatusOr<std::u16string> toUtf16(std::string_view text);

// Gives every non-null string back to `services`, once each.
void freeStrings(platform::ProxyResolver& services, std::initializer_list<char16_t*> strings);

}  // namespace tarvix::route
