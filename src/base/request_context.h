// RequestContext: a cancellation-and-deadline token shared by the steps of
// one request.
//
// A context is done once it is cancelled (explicitly or through an ancestor)
// or once its deadline has passed. Children inherit the cancellation and the
// earlier deadline of their parent. Copies share one state; the state lives as
// long as any copy or descendant does.
//
// Every blocking step can wait on a context: with waitUntil, or with a wait of
// its own that an onCancel callback wakes and that is bounded by deadline().
//
// Thread safety: all methods are safe for concurrent use; cancel may be
// called from any thread and any number of times.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/status.h"

namespace tarvix {

class RequestTrace;

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

class RequestContext {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A root that is never cancelled by anyone but its holder and has no deadline.
  static RequestContext background();

  // A cancellable child.
  RequestContext withCancel() const;
  // A child whose deadline is the earlier of `deadline` and this context's.
  RequestContext withDeadline(Clock::time_point deadline) const;
  RequestContext withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }
  // A cancellable child that carries `trace` (base/request_trace.h): it and
  // every descendant hand it out through trace().
  RequestContext withTrace(std::shared_ptr<RequestTrace> trace) const;
  // The record of the traced request this context belongs to; null when the
  // request is not traced. Valid as long as this context is.
  RequestTrace* trace() const;

  // Cancels this context and all its descendants. Idempotent.
  void cancel() const;
  // True once cancelled or past the deadline.
  bool done() const;
  // Success while not done; otherwise "context canceled" or
  // "context deadline exceeded", whichever ended the context first.
  Status err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context is done or `until` has passed, whichever comes
  // first. Returns true when the context is done.
  bool waitUntil(Clock::time_point until) const;
  // Blocks until the context is done.
  void wait() const;

  // Registration of a cancellation callback. Destroying it unregisters the
  // callback; if the callback is running on another thread at that moment,
  // the destructor waits for it to return.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class RequestContext;
    Registration(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Runs `fn` once when the context is cancelled (explicitly or through an
  // ancestor), on the cancelling thread; at once, on this thread, when it is
  // already cancelled. Passing the deadline alone does not run it: waiters
  // bound their waits by deadline() themselves.
  // REQUIRES: fn does not unregister itself and does not block for long.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit RequestContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarvix
