// Decoding a reply and writing it for people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/options.h"
#include "wire/records.h"

namespace tarvix::client {

// Decodes a reply body (members matched by the usual decoding rules).
Status decodeReply(std::string_view body, Reply& out);

// Readable text for the reply of `command`. `now` is seconds since 1970 (UTC),
// for the days a certificate has left.
std::string renderReply(const Command& command, const Reply& reply, int64_t now);

// What a gap code means, for people ("" for an unknown code).
std::string_view gapMeaning(std::string_view gap);

}  // namespace tarvix::client
