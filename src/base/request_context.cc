#include "base/request_context.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/request_trace.h"

namespace tarvix {

struct RequestContext::State {
  std::optional<Clock::time_point> deadline;  // Immutable after creation.
  std::shared_ptr<State> parent;              // Keeps the parent alive.
  std::shared_ptr<RequestTrace> trace;        // Immutable after creation; may be null.
  Registration parentLink;                    // Cancels this state with its parent.

  std::atomic<bool> cancelled{false};
  Mutex mu;
  CondVar cv;
  bool deadlineCause GUARDED_BY(mu) = false;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  uint64_t runningId GUARDED_BY(mu) = 0;
  std::thread::id runner GUARDED_BY(mu);

  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }

  // Cancels with the given cause unless already cancelled.
  void cancel(bool byDeadline) {
    std::map<uint64_t, std::function<void()>> toRun;
    {
      MutexLock lock(mu);
      if (cancelled.load()) return;
      deadlineCause = byDeadline;
      cancelled.store(true);
      toRun.swap(callbacks);
      runner = std::this_thread::get_id();
    }
    cv.notifyAll();
    for (auto& [id, fn] : toRun) {
      {
        MutexLock lock(mu);
        runningId = id;
      }
      fn();
    }
    {
      MutexLock lock(mu);
      runningId = 0;
      runner = std::thread::id();
    }
    cv.notifyAll();
  }

  bool causeIsDeadline() {
    MutexLock lock(mu);
    return deadlineCause;
  }
};

RequestContext RequestContext::background() { return RequestContext(std::make_shared<State>()); }

RequestContext RequestContext::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->parent = state_;
  child->trace = state_->trace;
  std::weak_ptr<State> weak = child;
  child->parentLink = onCancel([weak, parent = state_.get()] {
    if (auto c = weak.lock()) c->cancel(parent->causeIsDeadline());
  });
  return RequestContext(child);
}

RequestContext RequestContext::withDeadline(Clock::time_point deadline) const {
  RequestContext child = withCancel();
  State& s = *child.state_;
  if (!s.deadline || deadline < *s.deadline) s.deadline = deadline;
  return child;
}

RequestContext RequestContext::withTrace(std::shared_ptr<RequestTrace> trace) const {
  RequestContext child = withCancel();
  child.state_->trace = std::move(trace);
  return child;
}

RequestTrace* RequestContext::trace() const { return state_->trace.get(); }

void RequestContext::cancel() const { state_->cancel(state_->pastDeadline()); }

bool RequestContext::done() const { return state_->cancelled.load() || state_->pastDeadline(); }

Status RequestContext::err() const {
  if (state_->cancelled.load()) {
    return Status::error(
        std::string(state_->causeIsDeadline() ? kContextDeadlineExceeded : kContextCanceled));
  }
  if (state_->pastDeadline()) return Status::error(std::string(kContextDeadlineExceeded));
  return Status();
}

std::optional<RequestContext::Clock::time_point> RequestContext::deadline() const {
  return state_->deadline;
}

bool RequestContext::waitUntil(Clock::time_point until) const {
  State& s = *state_;
  Clock::time_point end = s.deadline ? std::min(until, *s.deadline) : until;
  {
    MutexLock lock(s.mu);
    while (!s.cancelled.load() && s.cv.waitUntil(s.mu, end)) {
    }
  }
  return done();
}

void RequestContext::wait() const {
  State& s = *state_;
  if (s.deadline) {
    waitUntil(*s.deadline);
    return;
  }
  MutexLock lock(s.mu);
  while (!s.cancelled.load()) s.cv.wait(s.mu);
}

RequestContext::Registration RequestContext::onCancel(std::function<void()> fn) const {
  {
    MutexLock lock(state_->mu);
    if (!state_->cancelled.load()) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

RequestContext::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

RequestContext::Registration& RequestContext::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

RequestContext::Registration::~Registration() { reset(); }

void RequestContext::Registration::reset() {
  if (!state_) return;
  {
    State& s = *state_;
    MutexLock lock(s.mu);
    if (s.callbacks.erase(id_) == 0 && s.runner != std::this_thread::get_id()) {
      // The callback was taken by a cancel on another thread: wait until it
      // has returned, so that nothing it uses is destroyed under it.
      while (s.runner != std::thread::id()) s.cv.wait(s.mu);
    }
  }
  state_.reset();
  id_ = 0;
}

}  // namespace tarvix
