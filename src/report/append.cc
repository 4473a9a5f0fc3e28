#include "report/append.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/parallel.h"
#include "base/request_trace.h"
#include "json/scan.h"
#include "report/line_identity.h"
#include "report/report_directory.h"
#include "report/report_names.h"

namespace tarvix::report {
namespace {

using platform::Directory;
using platform::File;
using platform::FileTime;
using platform::OpenMode;

Status fail(std::string_view message) { return Status::error(std::string(message)); }

FileTime retentionCutoff(FileTime now, int64_t retentionDays) {
  return now - std::chrono::hours(24) * retentionDays;
}

bool sameUtcDate(FileTime a, FileTime b) {
  return std::chrono::floor<std::chrono::days>(a) == std::chrono::floor<std::chrono::days>(b);
}

// A report is read in pieces of this size, so that the bytes just read are
// still in the processor's cache when they are decoded. The line buffer
// starts at this size and grows, up to kMaxLineBytes, only for a line that
// does not fit.
constexpr size_t kReadPiece = 64 * 1024;

inline constexpr std::string_view kAbandoned = "report scan abandoned";

// What ended the scan of the lines that start in one chunk of a report.
struct ChunkEnd {
  enum Kind {
    kNone,     // every line was read, none holds the batch
    kFound,    // a line holds the batch
    kFailed,   // a line cannot be decoded or read, or is too long
    kPartial,  // the report ends inside a line without its line feed
  };
  Kind kind = kNone;
  Status error;  // kFailed
  // kNone and kFound: the end of the last line read (0 when none was);
  // kPartial: the start of the partial line.
  uint64_t offset = 0;
};

ChunkEnd failed(Status error) {
  ChunkEnd end;
  end.kind = ChunkEnd::kFailed;
  end.error = std::move(error);
  return end;
}

// Reads the lines that start at offsets in [lo, hi) of `file`, up to the
// first that holds the batch or fails; a line that starts in the range is
// read to its end even past `hi`. Stops early with an error when `abandon`
// answers true (asked before every read).
template <typename AbandonFn>
ChunkEnd scanChunk(File& file, uint64_t lo, uint64_t hi, const WireBatch& batch,
                   AbandonFn&& abandon) {
  size_t capacity = kReadPiece;
  std::unique_ptr<char[]> buf(new char[capacity]);
  // The byte before `lo` tells whether a line starts at `lo`: the first line
  // of the range starts after the first line feed at or after it.
  uint64_t base = lo == 0 ? 0 : lo - 1;  // File offset of buf[0].
  bool atLine = lo == 0;                 // Whether `start` is the start of a line.
  size_t start = 0;                      // First byte of the current line.
  size_t scanned = 0;                    // Bytes before this hold no line feed of the current line.
  size_t end = 0;                        // End of the bytes read.
  ChunkEnd result;
  std::string batchId, reporterId;
  for (;;) {
    const size_t feed = json::scan::findLineFeed(std::string_view(buf.get(), end), scanned);
    if (feed < end) {
      const size_t stop = feed + 1;
      if (!atLine) {
        atLine = true;
        start = scanned = stop;
        continue;
      }
      if (base + start >= hi) return result;  // The next chunk's line.
      const std::string_view line(buf.get() + start, stop - start);
      start = scanned = stop;
      const bool decoded = decodeLineIdentity(line, batchId, reporterId);
      result.offset = base + stop;
      if (!decoded) return failed(fail(kInvalidReportContent));
      if (batchId == batch.BatchID && reporterId == batch.ReporterID) {
        result.kind = ChunkEnd::kFound;
        return result;
      }
      continue;
    }
    if (!atLine) {
      // No line starts in what was read: drop it.
      base += end;
      start = end = 0;
      if (base >= hi) return result;
    } else {
      if (base + start >= hi) return result;
      // The bytes left form the start of a line: move them to the front,
      // where the line can grow to the whole buffer.
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, end - start);
        base += start;
        end -= start;
        start = 0;
      }
    }
    scanned = end;
    if (end == capacity) {
      if (capacity == kMaxLineBytes) return failed(fail("report line too long"));
      capacity = std::min(2 * capacity, kMaxLineBytes);
      std::unique_ptr<char[]> bigger(new char[capacity]);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
    }
    if (abandon()) return failed(fail(kAbandoned));
    StatusOr<size_t> got =
        file.readAt(base + end, buf.get() + end, std::min(kReadPiece, capacity - end));
    if (!got.ok()) return failed(got.status());
    if (*got == 0) {
      if (!atLine || end == 0) return result;
      result.kind = ChunkEnd::kPartial;
      result.offset = base;
      return result;
    }
    end += *got;
  }
}

// searchReport's answer, read line by line on this thread (for the active
// report, whose lines the cache remembers), stopping early with an error
// when `abandon` answers true (asked before every read), and telling `seen`
// of every line decoded that does not hold the batch, with its ids. With
// `from` above 0 the file's read position is there, at the start of a line,
// and the bytes before it count as valid and are not read.
template <typename AbandonFn, typename SeenFn>
StatusOr<BatchSearch> searchLines(File& file, bool trim, const WireBatch& batch,
                                  AbandonFn&& abandon, SeenFn&& seen, uint64_t from = 0) {
  if (from == 0) {
    Status seek = file.seekToStart();
    if (!seek.ok()) return seek;
  }
  size_t capacity = kReadPiece;
  std::unique_ptr<char[]> buf(new char[capacity]);
  size_t start = 0;    // First byte of the current line.
  size_t scanned = 0;  // Bytes before this hold no line feed of the current line.
  size_t end = 0;      // End of the bytes read.
  BatchSearch result;
  result.validBytes = from;
  std::string batchId, reporterId;
  for (;;) {
    const size_t feed = json::scan::findLineFeed(std::string_view(buf.get(), end), scanned);
    if (feed < end) {
      const size_t stop = feed + 1;
      const std::string_view line(buf.get() + start, stop - start);
      start = scanned = stop;
      const bool decoded = decodeLineIdentity(line, batchId, reporterId);
      result.validBytes += line.size();
      if (!decoded) return fail(kInvalidReportContent);
      if (batchId == batch.BatchID && reporterId == batch.ReporterID) {
        result.found = true;
        return result;
      }
      seen(line, batchId, reporterId);
      continue;
    }
    // The bytes left form the start of a line: move them to the front, where
    // the line can grow to the whole buffer.
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    scanned = end;
    if (end == capacity) {
      if (capacity == kMaxLineBytes) return fail("report line too long");
      capacity = std::min(2 * capacity, kMaxLineBytes);
      std::unique_ptr<char[]> bigger(new char[capacity]);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
    }
    if (abandon()) return fail(kAbandoned);
    StatusOr<size_t> got = file.read(buf.get() + end, std::min(kReadPiece, capacity - end));
    if (!got.ok()) return got.status();
    if (*got == 0) {
      if (end == 0) return result;
      if (!trim) return fail("unexpected end of report");
      Status cut = file.truncate(result.validBytes);
      if (!cut.ok()) return cut;
      return result;
    }
    end += *got;
  }
}

// Whether the file begins with `bytes`, read from its start; the read
// position is then after them.
StatusOr<bool> beginsWith(File& file, std::string_view bytes) {
  Status seek = file.seekToStart();
  if (!seek.ok()) return seek;
  const size_t piece = std::min(bytes.size(), kReadPiece);
  std::unique_ptr<char[]> buf(new char[piece]);
  for (size_t at = 0; at < bytes.size();) {
    StatusOr<size_t> got = file.read(buf.get(), std::min(piece, bytes.size() - at));
    if (!got.ok()) return got.status();
    if (*got == 0 || std::memcmp(buf.get(), bytes.data() + at, *got) != 0) return false;
    at += *got;
  }
  return true;
}

// The active report's search, with trimming. The lines a memo of the
// cache holds are not decoded again where the report begins with exactly
// the memo's bytes and no id pair of the memo could be the batch's; what
// follows them is searched as usual. `next` receives the memo of the valid
// bytes found (null when none is kept). A report of `size` bytes that no
// memo covers and that is too large for one is searched in chunks on
// several threads instead, and no memo is kept.
StatusOr<BatchSearch> searchActive(File& file, const WireBatch& batch, ReportCache& cache,
                                   const platform::EntryStatus& status,
                                   std::unique_ptr<ScanMemo>* next) {
  const platform::FileIdentity identity = status.identity;
  std::unique_ptr<ScanMemo> memo = cache.takeScanMemo(identity);
  uint64_t from = 0;
  if (memo != nullptr && !memo->mayHold(batch.BatchID, batch.ReporterID)) {
    StatusOr<bool> same = beginsWith(file, memo->bytes);
    if (!same.ok()) return same.status();
    if (*same) from = memo->bytes.size();
  }
  if (from == 0 && status.size > kMaxScanMemoBytes) {
    return searchReport(file, /*trim=*/true, batch);
  }
  if (memo == nullptr || from == 0) memo = std::make_unique<ScanMemo>();
  bool keep = true;
  const auto seen = [&](std::string_view line, const std::string& batchId,
                        const std::string& reporterId) {
    if (keep) keep = memo->add(line, batchId, reporterId);
  };
  StatusOr<BatchSearch> result = searchLines(
      file, /*trim=*/true, batch, [] { return false; }, seen, from);
  if (result.ok() && keep) *next = std::move(memo);
  return result;
}

// One chunk of one report: the lines that start in [lo, hi).
struct Chunk {
  size_t file;
  uint64_t lo;
  uint64_t hi;
};

// What scanning `files` one after the other, each from its start, up to the
// first line that holds the batch or fails, gives: the file and chunk that
// decided (or none), scanned in chunks of `chunkBytes` on the calling
// thread and threads of the pool. A file's last chunk runs to its end.
struct ScanResult {
  size_t file = 0;              // The deciding file, or files.size() when none decided.
  ChunkEnd decided;             // What decided; when none: kNone.
  uint64_t lastValidBytes = 0;  // Of the last file, when none decided.
};

ScanResult scanFiles(const std::vector<File*>& files, const WireBatch& batch, uint64_t chunkBytes) {
  std::vector<Chunk> chunks;
  for (size_t f = 0; f < files.size(); ++f) {
    // Without a size the whole file is one chunk.
    StatusOr<platform::EntryStatus> status = files[f]->status();
    const uint64_t size = status.ok() ? status->size : 0;
    uint64_t lo = 0;
    for (; lo + chunkBytes < size; lo += chunkBytes) chunks.push_back({f, lo, lo + chunkBytes});
    chunks.push_back({f, lo, UINT64_MAX});
  }
  const size_t n = chunks.size();
  // results[i] is set by the one thread that took chunk i, unless an
  // earlier chunk had already decided the outcome.
  std::vector<std::optional<ChunkEnd>> results(n);
  // The first chunk, in order, known to decide; n while there is none. It
  // only ever decreases; a chunk after it is not needed.
  std::atomic<size_t> decided{n};
  // The calling thread works too, so the scan completes even when no pool
  // thread is free. One chunk needs no helper (nor the count of processors,
  // which costs system calls to learn).
  const size_t helpers =
      n < 2 ? 0 : std::min<size_t>(n, std::max(std::thread::hardware_concurrency(), 1u)) - 1;
  parallelFor(n, helpers, [&](size_t i) {
    const auto needless = [&] { return decided.load(std::memory_order_relaxed) < i; };
    if (needless()) return;
    const Chunk& c = chunks[i];
    ChunkEnd seen = scanChunk(*files[c.file], c.lo, c.hi, batch, needless);
    if (needless()) return;
    if (seen.kind != ChunkEnd::kNone) {
      size_t d = decided.load();
      while (i < d && !decided.compare_exchange_weak(d, i)) {
      }
    }
    results[i] = std::move(seen);
  });

  // What the scan from the start gives: the first chunk that decides
  // decides. Every chunk before it has its result.
  ScanResult out;
  out.file = files.size();
  for (size_t i = 0; i < n; ++i) {
    if (!results[i].has_value()) {
      out.file = chunks[i].file;
      out.decided = failed(fail(kAbandoned));
      return out;
    }
    ChunkEnd& seen = *results[i];
    if (seen.kind != ChunkEnd::kNone) {
      out.file = chunks[i].file;
      out.decided = std::move(seen);
      return out;
    }
    if (chunks[i].file + 1 == files.size()) {
      out.lastValidBytes = std::max(out.lastValidBytes, seen.offset);
    }
  }
  return out;
}

// An open file and a lock on one of its bytes, held. The lock is released
// before the file is closed, on reset, assignment and destruction.
struct LockedFile {
  LockedFile() = default;
  LockedFile(LockedFile&&) = default;
  LockedFile& operator=(LockedFile&& other) noexcept {
    reset();
    file = std::move(other.file);
    lock = std::move(other.lock);
    return *this;
  }
  ~LockedFile() { reset(); }
  void reset() {
    lock.reset();
    file.reset();
  }

  std::unique_ptr<File> file;
  std::unique_ptr<platform::FileLock> lock;
};

// Whether `name` in `dir` still holds the open file whose identity is
// `held`: false when the name is gone or holds another file.
StatusOr<bool> stillNamed(Directory& dir, std::string_view name, platform::FileIdentity held) {
  StatusOr<platform::EntryStatus> named = dir.statNoFollow(name);
  if (!named.ok()) {
    if (named.status().code() == platform::kNotFound) return false;
    return named.status();
  }
  return named->identity == held;
}

// Whether `name` in `dir` still holds the open `file`.
StatusOr<bool> stillNamed(Directory& dir, std::string_view name, File& file) {
  StatusOr<platform::EntryStatus> held = file.status();
  if (!held.ok()) return held.status();
  return stillNamed(dir, name, held->identity);
}

// Opens the active report (created when missing) and takes the writer lock
// on it. Under the report lock it is always free; it keeps two writers apart
// when the report lock did not (the lock file deleted while its holder
// works). The writer lock guards the file, not the name: once it is held the
// name must still hold the locked file, else the file was rotated away in
// the meantime and the name is opened again. Whoever renames the active
// report does so holding its writer lock, so a file found under its name
// with the lock held keeps that name until its holder lets go.
StatusOr<LockedFile> openActive(const RequestContext& ctx, Directory& reports,
                                std::string_view name, bool* created) {
  for (;;) {
    LockedFile active;
    bool made = false;
    StatusOr<std::unique_ptr<File>> file =
        openReport(reports, name, OpenMode::kReadWriteCreate, &made);
    if (!file.ok()) return file.status();
    if (created != nullptr && made) *created = true;
    active.file = std::move(file).value();
    // An open file keeps its identity: taken once, for the lock's queue and
    // for the name.
    StatusOr<platform::EntryStatus> held = active.file->status();
    if (!held.ok()) return held.status();
    StatusOr<std::unique_ptr<platform::FileLock>> lock =
        acquireByteLock(ctx, *active.file, kWriterLockByte, held->identity);
    if (!lock.ok()) return lock.status();
    active.lock = std::move(lock).value();
    StatusOr<bool> same = stillNamed(reports, name, held->identity);
    if (!same.ok()) return same.status();
    if (*same) return active;
    active.reset();
    if (ctx.done()) return fail(kLockTimedOut);
  }
}

// Opens the lock file and takes the report lock. A lock on a file that no
// longer bears the lock file's name excludes nobody who opens that name
// afterwards: such a lock is given up and the name opened again, until the
// context ends.
StatusOr<LockedFile> lockReport(const RequestContext& ctx, Directory& reports,
                                const std::string& lockName) {
  for (;;) {
    LockedFile held;
    StatusOr<std::unique_ptr<File>> file =
        openReport(reports, lockName, OpenMode::kReadWriteCreate);
    if (!file.ok()) return fail(kCannotOpenLock);
    held.file = std::move(file).value();
    // An open file keeps its identity: taken once, for the lock's queue and
    // for the name.
    StatusOr<platform::EntryStatus> locked = held.file->status();
    if (!locked.ok()) return fail(kLockUnavailable);
    StatusOr<std::unique_ptr<platform::FileLock>> lock =
        acquireByteLock(ctx, *held.file, kReportLockByte, locked->identity);
    if (!lock.ok()) return lock.status();
    held.lock = std::move(lock).value();
    StatusOr<platform::EntryStatus> named = reports.statNoFollow(lockName);
    if (named.ok() && named->identity == locked->identity) return held;
    if (!named.ok() && named.status().code() != platform::kNotFound) {
      return fail(kLockUnavailable);
    }
    held.reset();
    if (ctx.done()) return fail(kLockTimedOut);
  }
}

// Runs `step` (a rename or deletion) and, while another handle's sharing
// mode refuses it, tries again every kSharingRetryInterval until `ctx` is
// done; then the refusal is returned. Any other outcome is returned at once.
template <typename Step>
Status retryWhileShared(const RequestContext& ctx, Step&& step) {
  for (;;) {
    Status result = step();
    if (result.ok() || result.code() != platform::kSharingViolation) return result;
    if (ctx.waitUntil(RequestContext::Clock::now() + kSharingRetryInterval)) return result;
  }
}

}  // namespace

std::string rotationStamp(FileTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02d%09lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return text;
}

StatusOr<std::vector<std::string>> rotatedNames(Directory& dir, std::string_view filename) {
  StatusOr<std::vector<std::string>> names = dir.list();
  if (!names.ok()) return names.status();
  // A rotated report is this report's only when the directory takes its
  // base for this report's base: another report whose name differs only in
  // ways the file system tells apart (letter case on Linux, the Kelvin sign
  // for k on Windows) has files of its own.
  const std::string_view base = reportBase(filename);
  std::vector<std::string> found;
  for (std::string& name : names.value()) {
    const std::optional<std::string_view> named = rotatedBase(name);
    if (named && dir.sameName(*named, base)) found.push_back(std::move(name));
  }
  // Byte order; for the stamps this names newest first.
  std::sort(found.begin(), found.end(), std::greater<>());
  return found;
}

StatusOr<std::vector<std::string>> prune(const RequestContext& ctx, Directory& dir,
                                         const std::vector<std::string>& names,
                                         int64_t retentionDays, FileTime now) {
  const FileTime cutoff = retentionCutoff(now, retentionDays);
  std::vector<std::string> kept;
  size_t position = 0;
  for (const std::string& name : names) {
    StatusOr<platform::EntryStatus> status = dir.statNoFollow(name);
    if (!status.ok()) {
      // Gone since it was listed: deleted by a writer that the report lock
      // did not keep out. It holds nothing any more and takes no place, so
      // that a list older than the directory never makes an older report
      // look like the ninth.
      if (status.status().code() == platform::kNotFound) continue;
      return status.status();
    }
    if (position++ >= kMaxRetainedRotated || status->modified < cutoff) {
      Status removed = retryWhileShared(ctx, [&] { return dir.remove(name); });
      if (!removed.ok() && removed.code() != platform::kNotFound) return removed;
    } else {
      kept.push_back(name);
    }
  }
  return kept;
}

StatusOr<BatchSearch> searchReport(File& file, bool trim, const WireBatch& batch,
                                   uint64_t chunkBytes) {
  ScanResult scan = scanFiles({&file}, batch, chunkBytes);
  BatchSearch result;
  switch (scan.decided.kind) {
    case ChunkEnd::kFailed:
      return scan.decided.error;
    case ChunkEnd::kFound:
      result.found = true;
      result.validBytes = scan.decided.offset;
      return result;
    case ChunkEnd::kPartial: {
      if (!trim) return fail("unexpected end of report");
      result.validBytes = scan.decided.offset;
      Status cut = file.truncate(result.validBytes);
      if (!cut.ok()) return cut;
      return result;
    }
    case ChunkEnd::kNone:
      break;
  }
  result.validBytes = scan.lastValidBytes;
  return result;
}

StatusOr<bool> searchRotated(const std::vector<std::unique_ptr<File>>& files,
                             const WireBatch& batch, uint64_t chunkBytes) {
  std::vector<File*> list;
  for (const std::unique_ptr<File>& f : files) list.push_back(f.get());
  ScanResult scan = scanFiles(list, batch, chunkBytes);
  switch (scan.decided.kind) {
    case ChunkEnd::kFailed:
      return scan.decided.error;
    case ChunkEnd::kPartial:
      return fail("unexpected end of report");
    case ChunkEnd::kFound:
      return true;
    case ChunkEnd::kNone:
      break;
  }
  return false;
}

Status appendBatch(const RequestContext& ctx, platform::Files& files, std::string_view directory,
                   const AppendSettings& settings, ReportCache* cache) {
  if (!validReportFilename(settings.filename) || settings.retentionDays < 1 ||
      settings.retentionDays > 365) {
    return fail(kInvalidSettings);
  }
  StatusOr<WireBatch> batch = validateBatch(settings.batch);
  if (!batch.ok()) return batch.status();
  StatusOr<std::string> line = reportLine(settings.batch);
  if (!line.ok()) return fail(kInvalidReportEncoding);

  // Declared in reverse order of release: the active report is closed
  // first, then the lock released, the lock file and the directory closed.
  // A folder the cache keeps stays open after the append.
  std::shared_ptr<Directory> folder;
  if (cache != nullptr) {
    StatusOr<std::shared_ptr<Directory>> kept = cache->reportRoot(files, directory);
    if (!kept.ok()) return kept.status();
    folder = std::move(kept).value();
  } else {
    StatusOr<std::unique_ptr<Directory>> opened = reportRoot(files, directory);
    if (!opened.ok()) return opened.status();
    folder = std::move(opened).value();
  }
  Directory& reports = *folder;
  const auto lockBegan = std::chrono::steady_clock::now();
  StatusOr<LockedFile> lock = lockReport(ctx, reports, std::string(settings.filename) + ".lock");
  tracePhase(ctx, "lock", lockBegan, lock.status());
  if (!lock.ok()) return lock.status();
  LockedFile active;

  StatusOr<std::vector<std::string>> names = cache != nullptr
                                                 ? cache->rotatedNames(reports, settings.filename)
                                                 : rotatedNames(reports, settings.filename);
  if (!names.ok()) return fail(kCannotListRotated);
  const FileTime now = files.now();
  StatusOr<std::vector<std::string>> retained =
      prune(ctx, reports, names.value(), settings.retentionDays, now);
  if (!retained.ok()) return fail(kCannotPruneRotated);

  // The retained rotated reports, newest first, up to the first that cannot
  // be opened: the reports before it decide first, as when each is opened
  // after the scan of the one before.
  std::vector<std::unique_ptr<File>> rotatedFiles;
  bool openFailed = false;
  for (const std::string& name : retained.value()) {
    StatusOr<std::unique_ptr<File>> file = openReport(reports, name, OpenMode::kReadOnly);
    // Deleted since the prune by a writer the report lock did not keep out:
    // it holds no batch any more.
    if (!file.ok() && file.status().code() == platform::kNotFound) continue;
    if (!file.ok()) {
      openFailed = true;
      break;
    }
    rotatedFiles.push_back(std::move(file).value());
  }
  StatusOr<bool> inRotated = searchRotated(rotatedFiles, batch.value());
  rotatedFiles.clear();
  if (!inRotated.ok()) return fail(kCannotValidateRotated);
  if (inRotated.value()) return Status();
  if (openFailed) return fail(kCannotReadRotated);

  bool created = false;
  StatusOr<LockedFile> opened = openActive(ctx, reports, settings.filename, &created);
  if (!opened.ok()) return fail(kCannotOpenActive);
  active = std::move(opened).value();
  StatusOr<platform::EntryStatus> status = active.file->status();
  if (!status.ok()) return fail(kCannotReadMetadata);
  const FileTime modified = status->modified;
  // Emptying and trimming act on the handle, which the writer lock keeps the
  // active report's until it is released.
  if (modified < retentionCutoff(now, settings.retentionDays)) {
    if (!active.file->truncate(0).ok()) return fail(kCannotPruneExpired);
  }
  std::unique_ptr<ScanMemo> memo;
  StatusOr<BatchSearch> seen =
      cache != nullptr ? searchActive(*active.file, batch.value(), *cache, *status, &memo)
                       : searchReport(*active.file, /*trim=*/true, batch.value());
  if (!seen.ok()) return fail(kCannotValidateActive);
  if (seen->found) {
    if (memo != nullptr) cache->keepScanMemo(status->identity, std::move(memo));
    return Status();
  }
  uint64_t offset = seen->validBytes;

  const bool rotate =
      offset >= 1 && (offset + line->size() > kMaxActiveBytes || !sameUtcDate(modified, now));
  if (rotate) {
    const std::string rotatedName =
        std::string(reportBase(settings.filename)) + "." + rotationStamp(now) + ".jsonl";
    // The rename acts on a name: it must still hold the file searched
    // above, and the writer lock stays held until the file has moved, so
    // that no other writer searches, writes or renames it meanwhile.
    StatusOr<bool> same = stillNamed(reports, settings.filename, *active.file);
    if (!same.ok() || !*same) return fail(kCannotRotate);
    // A reader that holds the report without sharing delete (Windows)
    // refuses the rename until it lets go: tried again until the deadline.
    const Status moved =
        retryWhileShared(ctx, [&] { return reports.rename(settings.filename, rotatedName); });
    if (!moved.ok()) return fail(kCannotRotate);
    active.reset();
    std::vector<std::string> list{rotatedName};
    list.insert(list.end(), retained->begin(), retained->end());
    if (!prune(ctx, reports, list, settings.retentionDays, now).ok()) {
      return fail(kCannotPruneRotated);
    }
    opened = openActive(ctx, reports, settings.filename, nullptr);
    if (!opened.ok()) return fail(kCannotCreateRotated);
    active = std::move(opened).value();
    // Empty when this append made it. A writer that the report lock did not
    // keep out may have made it first and written to it: nothing it holds is
    // written over.
    StatusOr<BatchSearch> fresh = searchReport(*active.file, /*trim=*/true, batch.value());
    if (!fresh.ok()) return fail(kCannotValidateActive);
    if (fresh->found) return reports.sync().ok() ? Status() : fail(kCannotFlush);
    offset = fresh->validBytes;
  }

  const auto writeBegan = std::chrono::steady_clock::now();
  if (!active.file->writeAt(offset, line.value()).ok()) return fail(kCannotWrite);
  if (!active.file->sync().ok()) return fail(kCannotFlush);
  // A new or renamed active report is durable only with its directory entry.
  if ((created || rotate) && !reports.sync().ok()) return fail(kCannotFlush);
  // The report now holds the bytes searched and the line after them; a
  // rotated one starts afresh and gets its memo from its next search.
  if (memo != nullptr && !rotate &&
      memo->add(line.value(), std::string(batch->BatchID), std::string(batch->ReporterID))) {
    cache->keepScanMemo(status->identity, std::move(memo));
  }
  tracePhase(ctx, "write", writeBegan);
  return Status();
}

Status appendOperation(const RequestContext& ctx, const AppendSettings& settings,
                       platform::Files& files, ReportCache* cache) {
  const std::string_view directory =
      settings.reportDirectory.empty() ? kDefaultReportDirectory : settings.reportDirectory;
  if (!validReportDirectory(directory)) return fail(kInvalidReportDirectory);
  const RequestContext child = ctx.withTimeout(kAppendTimeout);
  const auto began = std::chrono::steady_clock::now();
  Status result = appendBatch(child, files, directory, settings, cache);
  tracePhase(ctx, "append", began, result);
  child.cancel();
  return result;
}

}  // namespace tarvix::report
