// A report read line by line from its start through one buffer, on the
// calling thread, for the tests that compare the chunked scan of
// searchReport and searchRotated against it.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "json/scan_reference.h"
#include "platform/files.h"
#include "report/append.h"
#include "report/batch.h"
#include "report/line_identity_reference.h"

namespace tarvix::report::reference {

// Unparsed bytes stay in [start, end) of buf. Each round either takes one whole line, line feed
// included, or moves the rest to the front and reads more. A match returns at once, so nothing
// after it is checked.
inline StatusOr<BatchSearch> searchReport(platform::File& file, bool trim, const WireBatch& batch) {
  constexpr size_t kPiece = 64 * 1024;
  Status seek = file.seekToStart();
  if (!seek.ok()) return seek;
  size_t capacity = kPiece;
  std::unique_ptr<char[]> buf(new char[capacity]);
  size_t start = 0, end = 0;
  BatchSearch result;
  std::string batchId, reporterId;
  for (;;) {
    const size_t feed =
        json::scan::reference::findLineFeed(std::string_view(buf.get(), end), start);
    if (feed < end) {
      const std::string_view line(buf.get() + start, feed + 1 - start);
      start = feed + 1;
      const bool decoded = decodeLineIdentity(line, batchId, reporterId);
      // Counted before the decode check, which is harmless because a failed decode returns an
      // error and drops result.
      result.validBytes += line.size();
      if (!decoded) return Status::error(std::string(kInvalidReportContent));
      if (batchId == batch.BatchID && reporterId == batch.ReporterID) {
        result.found = true;
        return result;
      }
      continue;
    }
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(buf.get(), buf.get() + start, end - start);
    end -= start;
    start = 0;
    // A full buffer without a line feed doubles, up to kMaxLineBytes, so the read below has room
    // and a count of 0 means end of file.
    if (end == capacity) {
      if (capacity == kMaxLineBytes) return Status::error("report line too long");
      capacity = std::min(2 * capacity, kMaxLineBytes);
      std::unique_ptr<char[]> bigger(new char[capacity]);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
    }
    StatusOr<size_t> got = file.read(buf.get() + end, std::min(kPiece, capacity - end));
    if (!got.ok()) return got.status();
    if (*got == 0) {
      if (end == 0) return result;
      if (!trim) return Status::error("unexpected end of report");
      // Cuts an unfinished last line: after 100 bytes of whole lines and 20 more without a line
      // feed, the file keeps 100.
      Status cut = file.truncate(result.validBytes);
      if (!cut.ok()) return cut;
      return result;
    }
    end += *got;
  }
}

}  // namespace tarvix::report::reference
