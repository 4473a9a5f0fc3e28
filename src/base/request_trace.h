// RequestTrace: what the steps of one request saw, for the host's opt-in
// trace (TARVIX_TRACE): each phase with its duration and the lower-level
// error text that the reply replaces with a gap code, the route chosen, and
// the failure of a PAC helper.
//
// A request that is traced carries its record on its RequestContext
// (RequestContext::trace); every step reaches it there and adds what it saw,
// or does nothing when the request is not traced. The record holds no batch
// content, only names, sizes and timings.
//
// Thread safety: safe for concurrent use (a PAC evaluation may add to it
// from its own thread, even after the request has been answered).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/request_context.h"
#include "base/status.h"

namespace tarvix {

// The failed phase of a request that its deadline ended.
inline constexpr std::string_view kTraceDeadline = "deadline";

struct TracePhase {
  std::string name;    // "route", "lookup", "connect", "proxy_connect", "tls", ...
  double ms = 0;       // its duration in milliseconds
  std::string error;   // the lower-level error text; empty when it succeeded
  std::string status;  // a proxy's answer to CONNECT ("403 Forbidden")
  std::string alert;   // a TLS alert sent or received ("received: handshake failure")
};

// A PAC helper that failed: the platform's code and message, and how the
// helper ended when it gave no answer ("ended with status 3", ...).
struct TraceHelper {
  int code = 0;
  std::string message;
  std::string exit;
};

class RequestTrace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestTrace(Clock::time_point start) : start_(start) {}

  // When the request was accepted: the start of its elapsed time.
  Clock::time_point start() const { return start_; }

  // Adds a phase that began at `began` and ends now. A failed `outcome`
  // gives its error text (with its platform code when it has one), and makes
  // it the failed phase: the last phase that failed is the one reported.
  void phase(std::string_view name, Clock::time_point began, const Status& outcome = Status());
  // Adds a phase as given; `failed` makes it the failed phase.
  void add(TracePhase phase, bool failed);
  // The route: the mode asked for and what it chose ("DIRECT",
  // "PROXY host:port", "HTTPS host:port").
  void setRoute(std::string_view mode, std::string_view chosen);
  void setHelper(TraceHelper helper);
  // A remark on how the request was served that is no failure (a PAC helper
  // running with less of its sandbox than it should); each text once.
  void note(std::string_view text);
  // The request's deadline ended it: the failed phase becomes "deadline"
  // (the error stays that of the phase that was running).
  void deadlineReached();

  struct Snapshot {
    std::vector<TracePhase> phases;
    bool hasRoute = false;
    std::string routeMode;
    std::string routeChosen;
    bool hasHelper = false;
    TraceHelper helper;
    std::string failedPhase;
    std::string error;
    std::vector<std::string> notes;
  };
  Snapshot snapshot() const;

 private:
  const Clock::time_point start_;
  mutable Mutex mu_;
  Snapshot data_ GUARDED_BY(mu_);
};

// The text of a failed status for a trace: its message, and its platform
// code when it has one that the message does not already show.
std::string traceErrorText(const Status& status);

// Adds a phase to the trace of `ctx`, when the request is traced.
inline void tracePhase(const RequestContext& ctx, std::string_view name,
                       RequestTrace::Clock::time_point began, const Status& outcome = Status()) {
  if (RequestTrace* trace = ctx.trace()) trace->phase(name, began, outcome);
}

}  // namespace tarvix
