// What the append operation keeps between appends of one process: the
// report folders it opened, held open, and the rotated report names it
// listed last. Every use checks what it keeps against the disk first, so an
// append sees what other processes changed in the meantime just as one that
// keeps nothing would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "platform/files.h"

namespace tarvix::report {

// Bounds on a memo: its bytes, and how many are kept.
inline constexpr size_t kMaxScanMemoBytes = size_t{1} << 20;
inline constexpr size_t kMaxScanMemos = 4;

// What a search of a report's first bytes found: `bytes` are whole
// lines, each decoded, and `keys` the keys of their id pairs. It says
// nothing of any file but what it says of these bytes: a report that begins
// with exactly them begins with these lines.
struct ScanMemo {
  std::string bytes;
  std::vector<uint64_t> keys;

  // Whether one of the lines may hold this id pair (two pairs may share a
  // key; a pair whose key is absent is in none of the lines).
  bool mayHold(std::string_view batchId, std::string_view reporterId) const;
  // Adds a line and its ids; false, leaving the memo of no further use,
  // when it would grow past kMaxScanMemoBytes.
  bool add(std::string_view line, std::string_view batchId, std::string_view reporterId);
};

class ReportCache {
 public:
  ReportCache();
  ~ReportCache();
  ReportCache(const ReportCache&) = delete;
  ReportCache& operator=(const ReportCache&) = delete;

  // reportRoot, answered by the folder kept from an earlier call as long as
  // the local application data folder and every level below it still name,
  // without a symbolic link, the very directories held open since then; else
  // reportRoot itself, whose result is then kept, unless open directories
  // pin their names on this platform. `files` must be the same object on
  // every call.
  StatusOr<std::shared_ptr<platform::Directory>> reportRoot(platform::Files& files,
                                                            std::string_view directory);

  // rotatedNames(dir, filename), answered by the names listed for the same
  // directory and file name by an earlier call when the directory's entries
  // stamp (taken before that listing) is still the same; else listed.
  StatusOr<std::vector<std::string>> rotatedNames(platform::Directory& dir,
                                                  std::string_view filename);

  // The memo kept for the active report whose file has this identity, taken
  // out of the cache (null when there is none). A memo is checked against
  // the file's bytes before it is relied on.
  std::unique_ptr<ScanMemo> takeScanMemo(platform::FileIdentity report);
  // Keeps a memo for the active report whose file has this identity; past
  // kMaxScanMemos another one is dropped.
  void keepScanMemo(platform::FileIdentity report, std::unique_ptr<ScanMemo> memo);

 private:
  struct Folder;
  struct Listing {
    platform::DirectoryStamp stamp;
    std::vector<std::string> names;
  };

  Mutex mu_;
  // By local data folder and directory.
  std::map<std::string, std::shared_ptr<const Folder>> folders_ GUARDED_BY(mu_);
  // By directory and report file name.
  std::map<std::pair<platform::FileIdentity, std::string>, Listing> listings_ GUARDED_BY(mu_);
  std::map<platform::FileIdentity, std::unique_ptr<ScanMemo>> memos_ GUARDED_BY(mu_);
};

}  // namespace tarvix::report
