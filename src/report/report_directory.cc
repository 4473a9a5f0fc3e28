#include "report/report_directory.h"

#include <chrono>
#include <string>
#include <vector>

#include "unicode/utf8.h"

namespace tarvix::report {
namespace {

using platform::EntryKind;

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (asciiUpper(text[i]) != upper[i]) return false;
  }
  return true;
}

bool isReservedBase(std::string_view base) {
  static constexpr std::string_view kWhole[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view word : kWhole) {
    if (equalsUpper(base, word)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  if (!equalsUpper(prefix, "COM") && !equalsUpper(prefix, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Splits at every "/" and "\"; empty components are kept.
std::vector<std::string_view> splitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The Windows local-path rule: relative, no drive or stream colon, no device
// name, and "." and ".." never lead above the start.
bool isLocalPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  int depth = 0;
  for (std::string_view part : splitComponents(path)) {
    if (isReservedDeviceName(part)) return false;
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

bool isValidComponent(std::string_view part) {
  if (part.empty() || !isLocalPath(part)) return false;
  if (part.back() == '.' || part.back() == ' ') return false;
  for (char c : part) {
    // A byte below 0x20 is never part of a multi-byte UTF-8 sequence.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool isReservedDeviceName(std::string_view component) {
  const size_t end = component.find_first_of(".:");
  std::string_view base = component.substr(0, end);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Whether the base is the whole component or something follows it, the
  // answer is the same under the classic Windows device-name test.
  return isReservedBase(base);
}

bool validReportDirectory(std::string_view directory) {
  if (unicode::codePointCount(directory) >= 256) return false;
  if (!isLocalPath(directory)) return false;
  std::string normalised(directory);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  for (std::string_view part : splitComponents(normalised)) {
    if (!isValidComponent(part)) return false;
  }
  return true;
}

StatusOr<std::unique_ptr<platform::Directory>> reportRoot(platform::Files& files,
                                                          std::string_view directory) {
  const std::string folder = files.localDataFolder();
  if (!files.isAbsolutePath(folder)) return Status::error(std::string(kLocalDataUnavailable));
  StatusOr<std::unique_ptr<platform::Directory>> base = files.openDirectory(folder);
  if (!base.ok()) return Status::error(std::string(kCannotOpenLocalData));

  // Confined handles take "/" between components on every platform; the
  // backslash is an ordinary name character on some.
  std::string path(directory);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    const Status made = base.value()->makeDirectory(prefix);
    if (made.ok()) {
      // The new level must survive a crash as surely as what is written in
      // it later.
      const size_t slash = prefix.rfind('/');
      Status synced;
      if (slash == std::string::npos) {
        synced = base.value()->sync();
      } else {
        StatusOr<std::unique_ptr<platform::Directory>> parent =
            base.value()->openDirectory(prefix.substr(0, slash));
        synced = parent.ok() ? parent.value()->sync() : parent.status();
      }
      if (!synced.ok()) return Status::error(std::string(kCannotCreateDirectory));
    } else if (made.code() != platform::kAlreadyExists) {
      return Status::error(std::string(kCannotCreateDirectory));
    }
    StatusOr<platform::EntryStatus> status = base.value()->statNoFollow(prefix);
    if (!status.ok() || status->kind != EntryKind::kDirectory) {
      return Status::error(std::string(kDirectoryInvalid));
    }
  }
  return base.value()->openDirectory(path);
}

StatusOr<std::unique_ptr<platform::File>> openReport(platform::Directory& dir,
                                                     std::string_view name, platform::OpenMode mode,
                                                     bool* created) {
  if (created != nullptr) *created = false;
  StatusOr<platform::EntryStatus> status = dir.statNoFollow(name);
  if (status.ok()) {
    if (status->kind != EntryKind::kRegular) {
      return Status::error(std::string(kInvalidReportFile));
    }
  } else if (status.status().code() != platform::kNotFound) {
    return status.status();
  } else if (created != nullptr) {
    *created = mode == platform::OpenMode::kReadWriteCreate;
  }
  return dir.openFile(name, mode);
}

StatusOr<std::unique_ptr<platform::FileLock>> acquire(const RequestContext& ctx,
                                                      platform::File& lockFile) {
  constexpr auto kPollInterval = std::chrono::milliseconds(25);
  for (;;) {
    StatusOr<std::unique_ptr<platform::FileLock>> lock = lockFile.tryLock();
    if (lock.ok()) return lock;
    if (lock.status().code() != platform::kLockViolation) {
      return Status::error(std::string(kLockUnavailable));
    }
    if (ctx.waitUntil(RequestContext::Clock::now() + kPollInterval)) {
      return Status::error(std::string(kLockTimedOut));
    }
  }
}

}  // namespace tarvix::report
