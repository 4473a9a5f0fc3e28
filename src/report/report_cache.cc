#include "report/report_cache.h"

#include <algorithm>
#include <optional>

#include "report/append.h"
#include "report/report_directory.h"

namespace tarvix::report {

namespace {

// Bounds on what is kept; past them everything kept is dropped.
constexpr size_t kMaxFolders = 16;
constexpr size_t kMaxListings = 64;

// FNV-1a over both ids, a zero byte between them.
uint64_t pairKey(std::string_view batchId, std::string_view reporterId) {
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](std::string_view text) {
    for (char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  };
  mix(batchId);
  h *= 1099511628211ull;
  mix(reporterId);
  return h;
}

}  // namespace

bool ScanMemo::mayHold(std::string_view batchId, std::string_view reporterId) const {
  return std::find(keys.begin(), keys.end(), pairKey(batchId, reporterId)) != keys.end();
}

bool ScanMemo::add(std::string_view line, std::string_view batchId, std::string_view reporterId) {
  if (bytes.size() + line.size() > kMaxScanMemoBytes) return false;
  bytes.append(line);
  keys.push_back(pairKey(batchId, reporterId));
  return true;
}

// A report folder held open with every level above it: `levels[i]` is the
// directory `components[i]` of the one before (of `base` for the first), and
// `ids` are the identities of base and levels. A directory held open keeps
// its identity to itself, so a name found with the same identity names the
// directory held.
struct ReportCache::Folder {
  std::string path;  // The local data folder.
  std::vector<std::string> components;
  std::shared_ptr<platform::Directory> base;
  std::vector<std::shared_ptr<platform::Directory>> levels;
  std::vector<platform::FileIdentity> ids;  // base, then each level.

  // Whether the folder path and each level's name, taken without following
  // a final symbolic link, still lead to the directories held.
  bool stillNamed(platform::Files& files) const {
    StatusOr<platform::EntryStatus> top = files.statPath(path);
    if (!top.ok() || top->identity != ids[0]) return false;
    platform::Directory* parent = base.get();
    for (size_t i = 0; i < components.size(); ++i) {
      StatusOr<platform::EntryStatus> level = parent->statNoFollow(components[i]);
      if (!level.ok() || level->kind != platform::EntryKind::kDirectory ||
          level->identity != ids[i + 1]) {
        return false;
      }
      parent = levels[i].get();
    }
    return true;
  }
};

ReportCache::ReportCache() = default;
ReportCache::~ReportCache() = default;

StatusOr<std::shared_ptr<platform::Directory>> ReportCache::reportRoot(platform::Files& files,
                                                                       std::string_view directory) {
  const std::string path = files.localDataFolder();
  std::string normalised(directory);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  const std::string key = path + '\0' + normalised;
  std::shared_ptr<const Folder> kept;
  {
    MutexLock lock(mu_);
    const auto found = folders_.find(key);
    if (found != folders_.end()) kept = found->second;
  }
  if (kept && kept->stillNamed(files)) return kept->levels.back();

  StatusOr<std::unique_ptr<platform::Directory>> opened = report::reportRoot(files, directory);
  if (!opened.ok()) {
    MutexLock lock(mu_);
    folders_.erase(key);
    return opened.status();
  }
  std::shared_ptr<platform::Directory> result = std::move(opened).value();
  if (files.openDirectoriesPinNames()) return result;

  // The levels, each opened from the one above; kept only when they and the
  // folder just opened are the same directories at once.
  auto folder = std::make_shared<Folder>();
  folder->path = path;
  for (size_t start = 0; start <= normalised.size();) {
    const size_t end = std::min(normalised.find('/', start), normalised.size());
    folder->components.push_back(normalised.substr(start, end - start));
    start = end + 1;
  }
  StatusOr<std::unique_ptr<platform::Directory>> base = files.openDirectory(path);
  if (!base.ok()) return result;
  folder->base = std::move(base).value();
  platform::Directory* parent = folder->base.get();
  for (size_t i = 0; i < folder->components.size(); ++i) {
    std::shared_ptr<platform::Directory> level;
    if (i + 1 == folder->components.size()) {
      level = result;
    } else {
      StatusOr<std::unique_ptr<platform::Directory>> next =
          parent->openDirectory(folder->components[i]);
      if (!next.ok()) return result;
      level = std::move(next).value();
    }
    folder->levels.push_back(level);
    parent = level.get();
  }
  StatusOr<platform::EntryStatus> baseStatus = folder->base->status();
  if (!baseStatus.ok()) return result;
  folder->ids.push_back(baseStatus->identity);
  for (const std::shared_ptr<platform::Directory>& level : folder->levels) {
    StatusOr<platform::EntryStatus> status = level->status();
    if (!status.ok()) return result;
    folder->ids.push_back(status->identity);
  }
  if (!folder->stillNamed(files)) return result;
  MutexLock lock(mu_);
  if (folders_.size() >= kMaxFolders) folders_.clear();
  folders_[key] = std::move(folder);
  return result;
}

StatusOr<std::vector<std::string>> ReportCache::rotatedNames(platform::Directory& dir,
                                                             std::string_view filename) {
  // The stamp is taken before the listing: whatever changes after it, while
  // the names are read or later, gives the next call another stamp.
  const std::optional<platform::DirectoryStamp> stamp = dir.entriesStamp();
  if (!stamp) return report::rotatedNames(dir, filename);
  auto key = std::make_pair(stamp->identity, std::string(filename));
  {
    MutexLock lock(mu_);
    const auto found = listings_.find(key);
    if (found != listings_.end() && found->second.stamp == *stamp) return found->second.names;
  }
  StatusOr<std::vector<std::string>> names = report::rotatedNames(dir, filename);
  if (!names.ok()) return names;
  MutexLock lock(mu_);
  if (listings_.size() >= kMaxListings) listings_.clear();
  listings_[std::move(key)] = Listing{*stamp, names.value()};
  return names;
}

std::unique_ptr<ScanMemo> ReportCache::takeScanMemo(platform::FileIdentity report) {
  MutexLock lock(mu_);
  const auto found = memos_.find(report);
  if (found == memos_.end()) return nullptr;
  std::unique_ptr<ScanMemo> memo = std::move(found->second);
  memos_.erase(found);
  return memo;
}

void ReportCache::keepScanMemo(platform::FileIdentity report, std::unique_ptr<ScanMemo> memo) {
  std::unique_ptr<ScanMemo> dropped;  // Freed after the mutex is let go.
  MutexLock lock(mu_);
  if (memos_.size() >= kMaxScanMemos && memos_.find(report) == memos_.end()) {
    dropped = std::move(memos_.begin()->second);
    memos_.erase(memos_.begin());
  }
  memos_[report] = std::move(memo);
}

}  // namespace tarvix::report
