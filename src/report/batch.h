// Report batches: validation of the raw batch value of an append request,
// and the report line it is stored as.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvix::report {

inline constexpr std::string_view kInvalidReportBatch = "invalid report batch";
inline constexpr std::string_view kInvalidReportEvent = "invalid report event";

inline constexpr size_t kMaxBatchBytes = 262144;
inline constexpr size_t kMaxEvents = 100;

// An event: member name to the exact JSON text of its value. A null event
// is kept as nullopt and refused by validation.
using WireEvent = std::optional<std::map<std::string, std::string>>;

// A point in time in UTC, to the nanosecond, for any year 0000 to 9999.
struct PointInTime {
  std::chrono::sys_seconds seconds{};
  int32_t nanoseconds = 0;
  bool operator==(const PointInTime&) const = default;
};

struct WireBatch {
  int64_t SchemaVersion = 0;                   // "schemaVersion"
  std::string BatchID;                         // "batchId"
  std::string ReporterID;                      // "reporterId"
  std::map<std::string, std::string> Browser;  // "browser"
  std::string RuleVersion;                     // "ruleSetVersion"
  std::string RootsVersion;                    // "rootSnapshotVersion"
  std::optional<PointInTime> SentAt;           // "sentAt"
  std::vector<WireEvent> Events;               // "events"
};

// Decodes and checks a raw batch value. Fails with "invalid report batch"
// (size, decoding, schema version, batch or reporter id, event count) or
// "invalid report event" (the first event without a UUID "eventId" or with a
// "type" other than "observation" or "coverage"). Nothing of the value is
// put in the message.
StatusOr<WireBatch> validateBatch(std::string_view raw);

// The report line of a batch: the raw text with whitespace outside strings
// removed, everything else byte for byte, and a line feed.
// REQUIRES: `raw` passed validateBatch. Fails only on a string that never
// ends.
StatusOr<std::string> reportLine(std::string_view raw);

// Parses an RFC 3339 date and time ("T" or "t" between date and time, "Z",
// "z" or a numeric offset, an optional fraction of any length, truncated to
// nanoseconds).
std::optional<PointInTime> parseRfc3339(std::string_view text);

}  // namespace tarvix::report
