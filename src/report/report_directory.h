// The managed report directory below the local application data folder, its
// report files and the report lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/request_context.h"
#include "base/status.h"
#include "platform/files.h"

namespace tarvix::report {

inline constexpr std::string_view kLocalDataUnavailable =
    "local application data directory unavailable";
inline constexpr std::string_view kCannotOpenLocalData = "cannot open local application data";
inline constexpr std::string_view kCannotCreateDirectory = "cannot create managed report directory";
inline constexpr std::string_view kDirectoryInvalid = "managed report directory is invalid";
inline constexpr std::string_view kInvalidReportFile = "invalid report file";
inline constexpr std::string_view kLockTimedOut = "report lock timed out";
inline constexpr std::string_view kLockUnavailable = "report lock unavailable";

// True when `component` is a reserved device name by the Windows rule, on
// every platform: its base (the text up to the first "." or ":", trailing
// spaces dropped) is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT
// followed by a digit 1 to 9 or a superscript 1, 2 or 3, in any ASCII letter
// case. A reserved base followed by an extension or a colon part is a device
// name too, as the classic Windows device-name test answers.
bool isReservedDeviceName(std::string_view component);

// True when the relative report directory is acceptable: fewer than 256
// code points, a local path, and every component (split at "/" and "\")
// non-empty, not a device name, not ending in "." or " ", and free of
// <>:"|?* and control characters.
bool validReportDirectory(std::string_view directory);

// Creates the levels of `directory` (accepted by validReportDirectory) below
// the local application data folder with permission 0700, checking each
// without following links, and opens the last one. A level created here is
// made durable in its parent. A level found to lead outside when the last
// one is opened fails as "managed report directory is invalid"; other
// failures of that open carry the platform's text. The caller owns the
// result.
StatusOr<std::unique_ptr<platform::Directory>> reportRoot(platform::Files& files,
                                                          std::string_view directory);

// Opens a plain file of `dir` without ever waiting: anything but a regular
// file with exactly one name, judged on the opened handle, fails with
// "invalid report file"; other failures carry the platform's text. Created
// files get permission 0600. When `created` is given it tells whether the
// file did not exist before.
StatusOr<std::unique_ptr<platform::File>> openReport(platform::Directory& dir,
                                                     std::string_view name, platform::OpenMode mode,
                                                     bool* created = nullptr);

// The byte locked in the lock file (which stays empty) as the report lock.
inline constexpr uint64_t kReportLockByte = 0;
// The byte locked in the active report while a writer works on it: past any
// report's end, so that where locks are mandatory a reader of the report is
// never refused.
inline constexpr uint64_t kWriterLockByte = uint64_t{1} << 62;

// Takes the lock on byte `offset` of `lockFile`, trying every 25 milliseconds until
// the context ends ("report lock timed out"); any failure other than a lock
// held elsewhere gives "report lock unavailable" at once. A free lock is
// taken even when the context has ended. Destroying the result releases the
// lock; it must be destroyed before `lockFile`.
//
// The waiters of one process for one lock file take it in order of arrival:
// only the oldest polls, the others wait for their turn until the context
// ends. Safe for concurrent use.
StatusOr<std::unique_ptr<platform::FileLock>> acquireByteLock(const RequestContext& ctx,
                                                              platform::File& lockFile,
                                                              uint64_t offset);
// The same, for a caller who knows the identity of `lockFile`'s file.
StatusOr<std::unique_ptr<platform::FileLock>> acquireByteLock(const RequestContext& ctx,
                                                              platform::File& lockFile,
                                                              uint64_t offset,
                                                              platform::FileIdentity identity);

// How many acquireByteLock calls of this process wait for the lock of `lockFile`'s
// file (the one polling included); 0 when its status cannot be read. For
// tests, which order their waiters by it.
size_t lockWaiters(platform::File& lockFile);

}  // namespace tarvix::report
