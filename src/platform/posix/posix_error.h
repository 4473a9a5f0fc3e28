// Turns an errno value into a Status with the system's text.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "base/status.h"

namespace tarvix::platform {

inline Status posixError(int err, int code = 0) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Status::error(text, code);
}

}  // namespace tarvix::platform
