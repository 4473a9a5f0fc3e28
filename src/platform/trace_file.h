// The host's opt-in trace file (TARVIX_TRACE): lines appended, never read.
//
// Each line goes to the end of the file with one write through a handle
// opened for appending, so lines of requests and processes that trace at the
// same time never interleave. The file is bounded: when a line would take it
// past kTraceFileLimit bytes, it is first renamed to the same name plus ".1"
// (replacing an older one) and a new file is started, so at most twice the
// limit is kept. A line that cannot be written is dropped; nothing is
// reported, so tracing never changes a reply or the exit status.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix::platform {

inline constexpr uint64_t kTraceFileLimit = 4u << 20;
// Appended to the trace file's name for the one older file kept.
inline constexpr std::string_view kTraceFileOlderSuffix = ".1";

class TraceFile {
 public:
  virtual ~TraceFile() = default;
  // Appends `line` (which ends in "\n") or drops it.
  virtual void append(std::string_view line) = 0;
};

// A trace file at `path` (UTF-8). Nothing is opened until the first line.
std::unique_ptr<TraceFile> makeTraceFile(std::string path);

// The running process's id.
int64_t currentProcessId();

}  // namespace tarvix::platform
