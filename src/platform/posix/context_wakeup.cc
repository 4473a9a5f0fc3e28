#include "platform/posix/context_wakeup.h"

#include <sys/eventfd.h>

#include <algorithm>

#include "platform/posix/posix_error.h"

namespace tarvix::platform {

StatusOr<std::unique_ptr<ContextWakeup>> ContextWakeup::make(const RequestContext& ctx) {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return posixError(errno);
  std::unique_ptr<ContextWakeup> w(new ContextWakeup(ctx, std::move(fd)));
  ContextWakeup* raw = w.get();
  w->registration_ = ctx.onCancel([raw] { raw->signal(); });
  return w;
}

ContextWakeup::~ContextWakeup() {
  // Unregister before the descriptor closes.
  registration_ = RequestContext::Registration();
}

void ContextWakeup::signal() {
  const uint64_t one = 1;
  // A full counter is still readable, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void ContextWakeup::drain() {
  uint64_t count = 0;
  // Non-blocking: an empty counter fails with EAGAIN, which is what is wanted.
  [[maybe_unused]] const ssize_t r = ::read(fd_.get(), &count, sizeof count);
}

int ContextWakeup::pollTimeoutMs(std::optional<std::chrono::steady_clock::time_point> limit) const {
  std::optional<std::chrono::steady_clock::time_point> end = ctx_.deadline();
  if (limit && (!end || *limit < *end)) end = limit;
  if (!end) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace tarvix::platform
