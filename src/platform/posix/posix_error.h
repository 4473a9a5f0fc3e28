// The one way an errno value becomes a Status on POSIX.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "base/status.h"
#include "platform/result_codes.h"

namespace tarvix::platform {

// The result code of an errno value: the distinguished codes of
// platform/result_codes.h where one applies, otherwise 1000 plus the errno
// value (never one of the distinguished codes). Codes whose meaning depends
// on the call (a held lock) are mapped where the call is made.
inline int posixResultCode(int err) {
  switch (err) {
    case ENOENT:
      return kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case EEXIST:
      return kAlreadyExists;
    default:
      return 1000 + err;
  }
}

// An error with the system's text for `err`, after "context: " when a
// context (usually the name acted on) is given. Save errno before any
// clean-up call and pass the saved value.
inline Status posixError(int err, std::string_view context = {}) {
  std::string text;
  if (!context.empty()) {
    text.assign(context);
    text += ": ";
  }
  text += std::generic_category().message(err);
  return Status::error(std::move(text), posixResultCode(err));
}

}  // namespace tarvix::platform
