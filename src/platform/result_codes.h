// The distinguished result codes of platform operations. They are the
// Windows error numbers on every platform, so the logic above the platform
// layer tests one set of codes; any other failure carries the platform's text.
#pragma once

namespace tarvix::platform {

inline constexpr int kNotFound = 2;         // ERROR_FILE_NOT_FOUND
inline constexpr int kAccessDenied = 5;     // ERROR_ACCESS_DENIED
inline constexpr int kLockViolation = 33;   // ERROR_LOCK_VIOLATION
inline constexpr int kAlreadyExists = 183;  // ERROR_ALREADY_EXISTS
inline constexpr int kMoreData = 234;       // ERROR_MORE_DATA

}  // namespace tarvix::platform
