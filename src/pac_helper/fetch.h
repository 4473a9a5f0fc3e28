// Fetching a PAC script over http or https, never through a proxy, with the
// probe's trust store (OpenSSL's default verify locations).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvix::pachelper {

// The body of `url`, at most `maxBytes`, within `timeoutMs`. Fails (with
// libcurl's text) on any transfer error, an HTTP status of 400 or more, or a
// body larger than maxBytes.
StatusOr<std::string> fetchScript(const std::string& url, uint64_t maxBytes, uint64_t timeoutMs);

// The SHA-256 digest of `data` in lower-case hexadecimal; empty when the
// digest cannot be computed.
std::string sha256Hex(std::string_view data);

}  // namespace tarvix::pachelper
