#include "route/pac.h"

#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_pool.h"
#include "route/platform_strings.h"
#include "rules/proxy_list.h"

namespace tarvix::route {

namespace {

// Waits once on `cv` (with `mu` held), until a notification or the
// deadline of `ctx`; callers test their condition and ctx.done() in a loop.
// The cancellation callback is registered by the caller (see
// notifyOnCancel).
void waitUnderContext(const RequestContext& ctx, CondVar& cv, Mutex& mu) REQUIRES(mu) {
  if (const std::optional<RequestContext::Clock::time_point> deadline = ctx.deadline()) {
    cv.waitUntil(mu, *deadline);
  } else {
    cv.wait(mu);
  }
}

// Wakes waiters on `cv` when `ctx` is cancelled. Registered without holding
// `mu`: an already cancelled context runs the callback at once.
RequestContext::Registration notifyOnCancel(const RequestContext& ctx, Mutex& mu, CondVar& cv) {
  return ctx.onCancel([&mu, &cv] {
    MutexLock lock(mu);
    cv.notifyAll();
  });
}

// The threads that evaluate, shared by every caller in the process. One per
// slot of a process's PacSlots: a task holds a slot from before it is queued
// until it has queued its result, so with one set of slots a task finds a
// free thread, or one that has just queued its result and is about to be
// free. An evaluation the platform never ends keeps its slot and its thread;
// once every slot is held so, callers wait for a slot until their context
// ends and evaluate nothing. Never destroyed: its threads outlive main.
ThreadPool& evaluationThreads() {
  static ThreadPool* const pool = new ThreadPool(kPacSlotCount, kPacSlotCount);
  return *pool;
}

// The one-place queue between a background evaluation and its caller.
struct ResultQueue {
  Mutex mu;
  CondVar cv;
  std::optional<rules::Route> result GUARDED_BY(mu);
};

}  // namespace

bool PacSlots::acquire(const RequestContext& ctx) {
  const RequestContext::Registration wake = notifyOnCancel(ctx, mu_, cv_);
  MutexLock lock(mu_);
  while (free_ == 0 && !ctx.done()) waitUnderContext(ctx, cv_, mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void PacSlots::release() {
  MutexLock lock(mu_);
  ++free_;
  cv_.notifyAll();
}

size_t PacSlots::available() const {
  MutexLock lock(mu_);
  return free_;
}

bool PacSlots::waitAvailable(size_t total, std::chrono::steady_clock::time_point until) const {
  MutexLock lock(mu_);
  while (free_ < total && cv_.waitUntil(mu_, until)) {
  }
  return free_ >= total;
}

rules::Route getPACProxy(platform::ProxyResolver& services, std::string_view url,
                         std::string_view pacUrl, bool autoDetect, bool allowDirect,
                         const RequestContext* caller) {
  const std::u16string agent(kPacAgent);
  StatusOr<platform::ProxySession> opened =
      services.open(agent.c_str(), platform::kAccessNoProxy, nullptr, nullptr, 0);
  if (!opened.ok()) return rules::Route::failure(opened.status());
  const platform::ProxySession session = *opened;
  struct Closer {
    platform::ProxyResolver& services;
    platform::ProxySession session;
    ~Closer() { services.close(session); }
  } closer{services, session};

  StatusOr<std::u16string> url16 = toUtf16(url);
  if (!url16.ok()) return rules::Route::failure(url16.status());
  platform::ProxyOptions options;
  options.caller = caller;
  std::u16string pac16;
  if (!pacUrl.empty()) {
    StatusOr<std::u16string> converted = toUtf16(pacUrl);
    if (!converted.ok()) return rules::Route::failure(converted.status());
    pac16 = std::move(converted).value();
    options.flags = platform::kAutoProxyConfigUrl;
    options.pac = pac16.c_str();
  } else if (autoDetect) {
    options.flags = platform::kAutoProxyAutoDetect;
    options.autoDetect = platform::kAutoDetectDhcpAndDns;
  } else {
    return rules::Route::failure(std::string(kPacConfigurationMissing));
  }

  platform::ProxyInfo info;
  const Status answered = services.proxyForUrl(session, url16->c_str(), options, info);
  if (!answered.ok()) return rules::Route::failure(answered);
  // Runs before the session is closed: declared after the closer.
  struct Releaser {
    platform::ProxyResolver& services;
    platform::ProxyInfo& info;
    ~Releaser() { freeStrings(services, {info.proxy, info.bypass}); }
  } releaser{services, info};

  switch (info.accessType) {
    case platform::kAccessNoProxy:
      return rules::direct(allowDirect);
    case platform::kAccessNamedProxy:
      return rules::assignedProxy(utf16String(info.proxy));
    default:
      return rules::Route::failure(std::string(kUnrecognizedPacAccessType));
  }
}

rules::Route resolvePAC(const RequestContext& ctx, const RouteResources& services,
                        std::string_view url, std::string_view pacUrl, bool autoDetect,
                        bool allowDirect) {
  if (!services.pacSlots->acquire(ctx)) return rules::Route::failure(ctx.err());
  auto queue = std::make_shared<ResultQueue>();
  // The task owns everything it touches: a caller that gave up, and the
  // serving loop that ran it, may be gone by the time the platform answers.
  const bool queued = evaluationThreads().post(
      [queue, proxy = services.proxy, slots = services.pacSlots, url = std::string(url),
       pacUrl = std::string(pacUrl), autoDetect, allowDirect, caller = ctx] {
        rules::Route route = getPACProxy(*proxy, url, pacUrl, autoDetect, allowDirect, &caller);
        {
          MutexLock lock(queue->mu);
          queue->result.emplace(std::move(route));
          queue->cv.notifyAll();
        }
        slots->release();
      });
  if (!queued) {
    services.pacSlots->release();
    return rules::Route::failure(std::string(kPacTaskNotStarted));
  }

  const RequestContext::Registration wake = notifyOnCancel(ctx, queue->mu, queue->cv);
  MutexLock lock(queue->mu);
  while (!queue->result.has_value() && !ctx.done()) waitUnderContext(ctx, queue->cv, queue->mu);
  if (queue->result.has_value()) return std::move(*queue->result);
  return rules::Route::failure(ctx.err());
}

}  // namespace tarvix::route
