// The distinguished result codes of platform operations. They are the
// Windows error numbers on every platform, so the logic above the platform
// layer tests one set of codes; any other failure carries the platform's text.
#pragma once

namespace tarvix::platform {

inline constexpr int kNotFound = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr int kAccessDenied = 5;  // ERROR_ACCESS_DENIED
// Another open handle does not share the access asked for (on Windows, a
// reader that opened a file without sharing delete refuses its rename or
// deletion while it holds it open).
inline constexpr int kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
inline constexpr int kLockViolation = 33;     // ERROR_LOCK_VIOLATION
inline constexpr int kAlreadyExists = 183;    // ERROR_ALREADY_EXISTS
inline constexpr int kNotPlainFile = 222;     // ERROR_BAD_FILE_TYPE
inline constexpr int kMoreData = 234;         // ERROR_MORE_DATA
// A name that would lead outside its confined directory, or whose resolution
// beneath it could not be ensured (a rename raced it every time).
inline constexpr int kNotBeneath = 1921;  // ERROR_CANT_RESOLVE_FILENAME

}  // namespace tarvix::platform
