// A descriptor that becomes readable when a RequestContext is cancelled, so
// that a poll on sockets or other descriptors wakes at once; the context's
// deadline bounds the poll through pollTimeoutMs.
#pragma once

#include <chrono>
#include <optional>

#include "base/request_context.h"
#include "base/status.h"
#include "platform/posix/fd.h"

namespace tarvix::platform {

class ContextWakeup {
 public:
  // Fails only when no eventfd can be made.
  static StatusOr<std::unique_ptr<ContextWakeup>> make(const RequestContext& ctx);
  ~ContextWakeup();

  // Readable (POLLIN) once the context has been cancelled, or after signal().
  int fd() const { return fd_.get(); }
  // Makes fd() readable, so that a poll on it wakes; a waiter that wakes on
  // it drains it with drain() and looks at its conditions again.
  void signal();
  // Empties the descriptor after a wake.
  void drain();
  // The poll timeout in milliseconds that ends at the context's deadline, or
  // at `limit` when that comes first; -1 when neither bounds the wait.
  int pollTimeoutMs(
      std::optional<std::chrono::steady_clock::time_point> limit = std::nullopt) const;

 private:
  ContextWakeup(RequestContext ctx, UniqueFd fd) : ctx_(std::move(ctx)), fd_(std::move(fd)) {}
  RequestContext ctx_;
  UniqueFd fd_;
  RequestContext::Registration registration_;
};

}  // namespace tarvix::platform
