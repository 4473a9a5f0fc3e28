// The one way a Windows error code becomes a Status, and the conversions
// between UTF-8 (the logic's text) and UTF-16 (the W functions' text).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvix::platform {

// The text of `code` from the system's message table, without the line
// break it ends with; "Windows error N" when the table has none.
std::string windowsMessage(DWORD code);

// An error with the system's text for `code`, after "context: " when a
// context (usually the name acted on) is given. Its code is the Windows
// number itself: the distinguished result codes are Windows numbers, except
// that a missing path (3) counts as not found (2) and an existing file (80)
// as an existing name (183). Save GetLastError() before any clean-up call.
Status windowsError(DWORD code, std::string_view context = {});

// The Windows error of an NTSTATUS (RtlNtStatusToDosError).
Status ntError(LONG status, std::string_view context = {});

// UTF-8 to UTF-16; fails with ERROR_NO_UNICODE_TRANSLATION on text that is
// not UTF-8.
StatusOr<std::wstring> toWide(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);

}  // namespace tarvix::platform
