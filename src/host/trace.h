// The host's opt-in trace: one JSON line per request handled, appended to
// the file that TARVIX_TRACE names.
//
// A line holds: "time" (UTC, when the request was accepted), "pid", "id",
// "op", "caller", "ok", "gap", "elapsedMs", for a probe "origin" and, once
// the route was decided, "route" {"mode", "chosen"}; for an append "file"
// and "bytes" (the batch's size, never its content); "phases" (each with
// "name", "ms" and, where they apply, "error", "status", "alert");
// "failedPhase" ("deadline" when the deadline ended the request; the
// phases of a probe are route, lookup, connect, proxy_tls, proxy_verify,
// proxy_connect, tls and verify, of an append lock, write and append, the whole of it);
// "error", the lower-level text the reply left out; and "helper" {"code",
// "message", "exit"} when a PAC helper failed. Requests answered busy by
// the serving loop are not handled, and not traced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/request_context.h"
#include "base/request_trace.h"
#include "host/services.h"
#include "wire/records.h"

namespace tarvix {

// What a trace line says of its request beside the trace record.
struct TraceLineFacts {
  int64_t unixMs = 0;  // when the request was accepted, ms since 1970 (UTC)
  int64_t pid = 0;
  std::string_view caller;
  const Request* request = nullptr;
  const Reply* reply = nullptr;
  double elapsedMs = 0;
};

// The line, ending in "\n".
std::string encodeTraceLine(const TraceLineFacts& facts, const RequestTrace::Snapshot& trace);

// handle(), with the request traced: its record rides on a child of `ctx`,
// and its line goes to services.trace once the reply is made (before it is
// written). REQUIRES: services.trace is not null.
Reply tracedHandle(const RequestContext& ctx, const Request& request, const HostResources& services,
                   std::string_view caller);

}  // namespace tarvix
