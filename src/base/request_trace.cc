#include "base/request_trace.h"

#include <utility>

namespace tarvix {

std::string traceErrorText(const Status& status) {
  if (status.ok()) return std::string();
  std::string text = status.message();
  if (status.code() != 0) {
    const std::string code = std::to_string(status.code());
    if (text.find(code) == std::string::npos) text += " (code " + code + ")";
  }
  return text;
}

void RequestTrace::phase(std::string_view name, Clock::time_point began, const Status& outcome) {
  TracePhase p;
  p.name = std::string(name);
  p.ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  p.error = traceErrorText(outcome);
  add(std::move(p), !outcome.ok());
}

void RequestTrace::add(TracePhase phase, bool failed) {
  MutexLock lock(mu_);
  if (failed) {
    data_.failedPhase = phase.name;
    data_.error = phase.error;
  }
  data_.phases.push_back(std::move(phase));
}

void RequestTrace::setRoute(std::string_view mode, std::string_view chosen) {
  MutexLock lock(mu_);
  data_.hasRoute = true;
  data_.routeMode = std::string(mode);
  data_.routeChosen = std::string(chosen);
}

void RequestTrace::setHelper(TraceHelper helper) {
  MutexLock lock(mu_);
  data_.hasHelper = true;
  data_.helper = std::move(helper);
}

void RequestTrace::note(std::string_view text) {
  MutexLock lock(mu_);
  for (const std::string& n : data_.notes) {
    if (n == text) return;
  }
  data_.notes.emplace_back(text);
}

void RequestTrace::deadlineReached() {
  MutexLock lock(mu_);
  data_.failedPhase = std::string(kTraceDeadline);
}

RequestTrace::Snapshot RequestTrace::snapshot() const {
  MutexLock lock(mu_);
  return data_;
}

}  // namespace tarvix
