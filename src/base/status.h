// Status and StatusOr: the error value every fallible operation returns.
//
// An error is a plain message text, optionally with the platform's numeric
// code (for example 2 for "not found") so that callers can tell the
// distinguished codes apart. One error may also carry an identity tag: such an
// error is recognised by identity (isA), never by its text.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvix {

// Identity of a distinguished error. Compare addresses, never texts.
struct ErrorTag {
  const char* name;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // Success.

  static Status error(std::string message) { return Status(std::move(message), 0, nullptr); }
  static Status error(std::string message, int code) {
    return Status(std::move(message), code, nullptr);
  }
  static Status tagged(const ErrorTag& tag, std::string message) {
    return Status(std::move(message), 0, &tag);
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  // The platform code given at construction, 0 when none was given.
  int code() const { return code_; }
  bool isA(const ErrorTag& tag) const { return tag_ == &tag; }

  // Marks a status as deliberately ignored.
  void ignore() const {}

 private:
  Status(std::string message, int code, const ErrorTag* tag)
      : failed_(true), code_(code), message_(std::move(message)), tag_(tag) {}

  bool failed_ = false;
  int code_ = 0;
  std::string message_;
  const ErrorTag* tag_ = nullptr;
};

// Holds either a value or a failed Status.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  StatusOr(Status status) : v_(std::move(status)) {  // NOLINT
    assert(!std::get<Status>(v_).ok());
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<Status, T> v_;
};

}  // namespace tarvix
