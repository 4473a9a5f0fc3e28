// The serving loop.
#pragma once

#include <functional>
#include <string_view>

#include "base/request_context.h"
#include "base/status.h"
#include "platform/streams.h"
#include "wire/records.h"

namespace tarvix {

inline constexpr size_t kInFlightSlots = 8;
inline constexpr std::string_view kInvalidRequest = "invalid native request";

// Turns one accepted request into its reply. Must not throw; called from
// worker threads, up to kInFlightSlots at once.
using Handler = std::function<Reply(const RequestContext&, const Request&)>;

// Runs the serving loop: reads frames from `in`, decodes each strictly
// (version 2 and a UUID id required, else "invalid native request"), runs up
// to 8 requests at once through `handler` on worker threads, answers a ninth
// concurrent one with the busy reply, and writes every reply as one frame
// under one write lock. Returns success at end of input, or the failure that
// stopped the loop. On every way out it cancels the loop's context and waits
// until every worker has written its reply.
Status serve(const RequestContext& ctx, platform::ByteReader& in, platform::ByteWriter& out,
             const Handler& handler);

}  // namespace tarvix
