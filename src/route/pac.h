// PAC evaluation through the proxy services: the process-wide limit on
// evaluations running at once, the evaluation itself, and the wait for it
// under a caller's RequestContext.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/mutex.h"
#include "base/request_context.h"
#include "platform/proxy_resolver.h"
#include "rules/route_policy.h"

namespace tarvix::route {

// Evaluations that may run at once in the process.
inline constexpr size_t kPacSlotCount = 4;
// The agent name given to the platform.
inline constexpr std::u16string_view kPacAgent = u"Tarvix";

inline constexpr std::string_view kPacConfigurationMissing = "PAC configuration missing";
inline constexpr std::string_view kUnrecognizedPacAccessType = "unrecognized PAC access type";
inline constexpr std::string_view kPacTaskNotStarted = "PAC evaluation could not be started";

// A counting semaphore. Safe for concurrent use.
class PacSlots {
 public:
  explicit PacSlots(size_t slots) : free_(slots) {}
  PacSlots(const PacSlots&) = delete;
  PacSlots& operator=(const PacSlots&) = delete;

  // Takes a slot, waiting until one is free or `ctx` ends. Returns false,
  // holding nothing, when the context ended first; when both are possible at
  // once either may happen.
  bool acquire(const RequestContext& ctx);
  // Gives one slot back. REQUIRES: the caller holds it.
  void release();
  // Slots now free.
  size_t available() const;
  // Waits until `total` slots are free (every task has ended) or `until`
  // passes. Returns true when they are.
  bool waitAvailable(size_t total, std::chrono::steady_clock::time_point until) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  size_t free_ GUARDED_BY(mu_);
};

// What route resolution reaches the platform through. Both are shared with
// background evaluations, which may outlive the request (and the serving
// loop) that started them.
struct RouteResources {
  std::shared_ptr<platform::ProxyResolver> proxy;
  std::shared_ptr<PacSlots> pacSlots;
};

// Evaluates `url` with the PAC script at `pacUrl`, or with automatic
// detection when `pacUrl` is empty and `autoDetect` is set (a given PAC URL
// always wins). Opens its own session and closes it, and gives back every
// string of the answer, on every way out. Blocks until the platform answers.
// Returns no proxy or "direct probing is disabled" (by allowDirect) for a
// direct answer, the outcome of assignedProxy for a named proxy, and
// otherwise "PAC configuration missing", "unrecognized PAC access type",
// "text holds a NUL character" or the platform's failure with its code.
// `caller`, when given, is handed to the platform (ProxyOptions::caller).
rules::Route getPACProxy(platform::ProxyResolver& services, std::string_view url,
                         std::string_view pacUrl, bool autoDetect, bool allowDirect,
                         const RequestContext* caller = nullptr);

// getPACProxy as a background task that holds one of the pacSlots from
// before it is queued until it has queued its result. The task runs on one
// of kPacSlotCount threads kept for evaluations for the life of the process.
// Waits for a slot and then for the result only while `ctx` lasts; when
// `ctx` ends first, returns the context's error at once and leaves the task
// to run to its end, with its result discarded. An evaluation the
// platform never ends holds its slot and its thread for good; with every
// slot held so, callers get their context's error. Returns "PAC evaluation
// could not be started" when no thread could be started for the task.
// Safe for concurrent use.
rules::Route resolvePAC(const RequestContext& ctx, const RouteResources& services,
                        std::string_view url, std::string_view pacUrl, bool autoDetect,
                        bool allowDirect);

}  // namespace tarvix::route
