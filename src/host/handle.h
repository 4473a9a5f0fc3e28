// The dispatcher: turns one accepted request into its reply.
#pragma once

#include "base/request_context.h"
#include "host/services.h"
#include "wire/records.h"

namespace tarvix {

// "status" is answered here with the installation identity; "probe" and
// "append" go to their operations; anything else, and an operation whose
// facility `services` does not provide, is answered as unsupported. The reply
// carries the request's id. Never fails; safe for concurrent use when the
// services are.
Reply handle(const RequestContext& ctx, const Request& request, const HostResources& services);

}  // namespace tarvix
