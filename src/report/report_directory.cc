#include "report/report_directory.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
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
    // A level that is a directory already needs no attempt to make it: the
    // attempt would only fail with "already exists" and the status below
    // find the same directory. Anything else takes the full path.
    StatusOr<platform::EntryStatus> existing = base.value()->statNoFollow(prefix);
    if (existing.ok() && existing->kind == EntryKind::kDirectory) continue;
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
  StatusOr<std::unique_ptr<platform::Directory>> opened = base.value()->openDirectory(path);
  // A level swapped for a symbolic link since it was checked.
  if (!opened.ok() && opened.status().code() == platform::kNotBeneath) {
    return Status::error(std::string(kDirectoryInvalid));
  }
  return opened;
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
  // The entry may have been swapped since the status above; the open itself
  // refuses anything but a plain file, judged on the handle.
  StatusOr<std::unique_ptr<platform::File>> file = dir.openFile(name, mode);
  if (!file.ok() && file.status().code() == platform::kNotPlainFile) {
    return Status::error(std::string(kInvalidReportFile));
  }
  return file;
}

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Tries the lock every 25 milliseconds until it is taken, fails otherwise,
// or the context ends after a failed attempt.
StatusOr<std::unique_ptr<platform::FileLock>> pollLock(const RequestContext& ctx,
                                                       platform::File& lockFile, uint64_t offset) {
  for (;;) {
    StatusOr<std::unique_ptr<platform::FileLock>> lock = lockFile.tryLock(offset);
    if (lock.ok()) return lock;
    if (lock.status().code() != platform::kLockViolation) {
      return Status::error(std::string(kLockUnavailable));
    }
    if (ctx.waitUntil(RequestContext::Clock::now() + kPollInterval)) {
      return Status::error(std::string(kLockTimedOut));
    }
  }
}

// The waiters of this process for each lock file, in order of arrival. Only
// the first of a file's waiters polls the lock; the others wait for their
// turn, so a newcomer never overtakes an older waiter of the same process.
class LockQueues {
  struct Queue {
    std::deque<uint64_t> tickets;  // Arrival order; the first one polls.
    uint64_t next = 0;
    CondVar turn;  // Notified when the first one leaves.
  };

 public:
  // One waiter's place in the queue of a lock file, given up on
  // destruction.
  class Place {
   public:
    Place(LockQueues& queues, platform::FileIdentity file) : queues_(queues) {
      MutexLock lock(queues_.mu_);
      queue_ = queues_.queues_.try_emplace(file).first;
      ticket_ = queue_->second.next++;
      queue_->second.tickets.push_back(ticket_);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      MutexLock lock(queues_.mu_);
      Queue& queue = queue_->second;
      queue.tickets.erase(std::find(queue.tickets.begin(), queue.tickets.end(), ticket_));
      if (queue.tickets.empty()) {
        queues_.queues_.erase(queue_);
      } else {
        queue.turn.notifyAll();
      }
    }

    // Waits until this waiter is the first of its queue (true) or the
    // context has ended first (false).
    bool waitForTurn(const RequestContext& ctx) {
      CondVar* turn = nullptr;
      {
        MutexLock lock(queues_.mu_);
        if (first()) return true;
        turn = &queue_->second.turn;
      }
      // The callback may run at once, on this thread: registered before
      // the queue's mutex is taken, and unregistered after it is given up.
      const RequestContext::Registration woken = ctx.onCancel([this, turn] {
        { MutexLock lock(queues_.mu_); }
        turn->notifyAll();
      });
      const std::optional<RequestContext::Clock::time_point> deadline = ctx.deadline();
      MutexLock lock(queues_.mu_);
      while (!first() && !ctx.done()) {
        if (deadline) {
          turn->waitUntil(queues_.mu_, *deadline);
        } else {
          turn->wait(queues_.mu_);
        }
      }
      return first();
    }

   private:
    bool first() const REQUIRES(queues_.mu_) { return queue_->second.tickets.front() == ticket_; }

    LockQueues& queues_;
    std::map<platform::FileIdentity, Queue>::iterator queue_;
    uint64_t ticket_ = 0;
  };

  size_t waiters(platform::FileIdentity file) {
    MutexLock lock(mu_);
    const auto queue = queues_.find(file);
    return queue == queues_.end() ? 0 : queue->second.tickets.size();
  }

 private:
  Mutex mu_;
  std::map<platform::FileIdentity, Queue> queues_ GUARDED_BY(mu_);
};

LockQueues& lockQueues() {
  static LockQueues* const queues = new LockQueues();  // Never destroyed.
  return *queues;
}

}  // namespace

StatusOr<std::unique_ptr<platform::FileLock>> acquireByteLock(const RequestContext& ctx,
                                                              platform::File& lockFile,
                                                              uint64_t offset) {
  StatusOr<platform::EntryStatus> status = lockFile.status();
  if (!status.ok()) return pollLock(ctx, lockFile, offset);  // No identity to queue by.
  return acquireByteLock(ctx, lockFile, offset, status->identity);
}

StatusOr<std::unique_ptr<platform::FileLock>> acquireByteLock(const RequestContext& ctx,
                                                              platform::File& lockFile,
                                                              uint64_t offset,
                                                              platform::FileIdentity identity) {
  LockQueues::Place place(lockQueues(), identity);
  if (!place.waitForTurn(ctx)) return Status::error(std::string(kLockTimedOut));
  return pollLock(ctx, lockFile, offset);
}

size_t lockWaiters(platform::File& lockFile) {
  StatusOr<platform::EntryStatus> status = lockFile.status();
  return status.ok() ? lockQueues().waiters(status->identity) : 0;
}

}  // namespace tarvix::report
