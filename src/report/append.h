// The append operation: stores one report batch as one line of a report in
// the managed report directory, under the report lock, with deduplication,
// daily and size-based rotation and retention pruning.
//
// A report is an active report (the requested file name), its lock file
// (the name plus ".lock", always empty) and up to 8 rotated reports named
// base "." stamp ".jsonl". A stored line is on stable storage, and so is its
// directory entry when the append created or rotated the active report,
// before success is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/request_context.h"
#include "base/status.h"
#include "platform/files.h"
#include "report/batch.h"
#include "report/report_cache.h"
#include "wire/records.h"

namespace tarvix::report {

inline constexpr std::string_view kDefaultReportDirectory = "Tarvix/Reports";
inline constexpr std::string_view kInvalidReportDirectory = "Invalid relative report directory";
inline constexpr std::string_view kInvalidSettings = "invalid managed report settings";
inline constexpr std::string_view kInvalidReportEncoding = "invalid report encoding";
inline constexpr std::string_view kCannotOpenLock = "cannot open report lock";
inline constexpr std::string_view kCannotListRotated = "cannot list rotated reports";
inline constexpr std::string_view kCannotPruneRotated = "cannot prune rotated reports";
inline constexpr std::string_view kCannotReadRotated = "cannot read rotated report";
inline constexpr std::string_view kCannotValidateRotated = "cannot validate rotated report";
inline constexpr std::string_view kCannotOpenActive = "cannot open active report";
inline constexpr std::string_view kCannotReadMetadata = "cannot read report metadata";
inline constexpr std::string_view kCannotPruneExpired = "cannot prune expired active report";
inline constexpr std::string_view kCannotValidateActive = "cannot validate active report";
inline constexpr std::string_view kCannotRotate = "cannot rotate report";
inline constexpr std::string_view kCannotCreateRotated = "cannot create rotated report";
inline constexpr std::string_view kCannotWrite = "cannot write report";
inline constexpr std::string_view kCannotFlush = "cannot flush report";
inline constexpr std::string_view kInvalidReportContent = "invalid report content";

inline constexpr size_t kMaxRetainedRotated = 8;
inline constexpr uint64_t kMaxActiveBytes = 8388608;
inline constexpr size_t kMaxLineBytes = kMaxBatchBytes + 1;
inline constexpr auto kAppendTimeout = std::chrono::seconds(6);

// What an append takes from its request. The views must outlive the call.
struct AppendSettings {
  std::string_view reportDirectory;  // Empty for the default directory.
  std::string_view filename;
  int64_t retentionDays = 0;
  std::string_view batch;  // The batch's raw JSON text.
};

// The append operation: applies the default directory, refuses a directory
// validReportDirectory refuses, and runs appendBatch under a child context of
// 6 seconds. Success, or the failure whose text is the reply's message.
// With a cache, the report folder and the listing of rotated reports are
// taken from it where it can vouch for them (the cache must be used with
// `files` only).
Status appendOperation(const RequestContext& ctx, const AppendSettings& settings,
                       platform::Files& files, ReportCache* cache = nullptr);

// Stores settings.batch in the report settings.filename of `directory`
// (accepted by validReportDirectory). A batch already stored in a retained
// report is a success. The context bounds the wait for the lock and the
// retries of a rotation or deletion that a reader's sharing mode refuses
// (a log shipper that holds a report open on Windows without sharing
// delete); once it is done such a step fails with its own message.
Status appendBatch(const RequestContext& ctx, platform::Files& files, std::string_view directory,
                   const AppendSettings& settings, ReportCache* cache = nullptr);

// The rotated report names of `filename` in `dir`, newest first.
StatusOr<std::vector<std::string>> rotatedNames(platform::Directory& dir,
                                                std::string_view filename);

// Deletes the rotated reports (newest first) in position 8 or beyond and those
// modified strictly before now minus `retentionDays` days; returns the others
// in order. Deletions before a failure stay done. A deletion refused because
// another handle holds the file without sharing its deletion is tried again
// until `ctx` is done.
StatusOr<std::vector<std::string>> prune(const RequestContext& ctx, platform::Directory& dir,
                                         const std::vector<std::string>& names,
                                         int64_t retentionDays, platform::FileTime now);

// How often a rename or deletion refused by another handle's sharing mode
// is tried again, until the append's context is done.
inline constexpr auto kSharingRetryInterval = std::chrono::milliseconds(25);

// The outcome of searching one report for a batch.
struct BatchSearch {
  bool found = false;
  uint64_t validBytes = 0;  // Length of the complete lines read.
};

// A report is scanned in chunks of this size, several at once on the
// threads of the pool; a line belongs to the chunk in which it starts.
inline constexpr uint64_t kScanChunkBytes = 1 << 20;

// Reads a report from its start, line by line through a buffer per chunk
// that grows to at most kMaxLineBytes, until it finds a line with the
// batch's BatchID and ReporterID; the answer is that of reading the lines
// one after the other. A partial last line is cut off when `trim` (the
// active report) and an error otherwise. An undecodable line gives "invalid
// report content"; a line longer than the buffer is an error.
// REQUIRES: no other thread uses the file meanwhile.
StatusOr<BatchSearch> searchReport(platform::File& file, bool trim, const WireBatch& batch,
                                   uint64_t chunkBytes = kScanChunkBytes);

// Searches open rotated reports (newest first, none trimmed) and answers as
// searching them one after the other would: the first report in order that
// fails or holds the batch decides, with its error or true; false when none
// does. Reports after the deciding one may be read in part or not at all.
// REQUIRES: no other thread uses the files meanwhile.
StatusOr<bool> searchRotated(const std::vector<std::unique_ptr<platform::File>>& files,
                             const WireBatch& batch, uint64_t chunkBytes = kScanChunkBytes);

// The rotation stamp of a time: YYYYMMDDTHHMMSS, 9 digits of nanoseconds, Z.
std::string rotationStamp(platform::FileTime time);

}  // namespace tarvix::report
