// What the host's trace (TARVIX_TRACE) tells of a failed probe: the phase
// that failed, the lower-level error the reply left out, the route chosen
// and the elapsed time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::client {

struct TracePhaseLine {
  std::string name;
  double ms = 0;
  std::string error;
  std::string status;
  std::string alert;
};

// One line of the host's trace, as far as the client reads it.
struct TraceRecord {
  std::string id;
  std::string op;
  bool ok = false;
  std::string gap;
  double elapsedMs = 0;
  bool hasRoute = false;
  std::string routeMode;
  std::string routeChosen;
  std::vector<TracePhaseLine> phases;
  std::string failedPhase;
  std::string error;
  bool hasHelper = false;
  int64_t helperCode = 0;
  std::string helperMessage;
  std::string helperExit;
};

// Parses one trace line (without or with its line end). Unknown members are
// skipped. False when it is no trace line.
bool parseTraceLine(std::string_view line, TraceRecord& out);

// The line of the trace text `text` whose id is `id`; false when none is.
bool findTraceLine(std::string_view text, std::string_view id, TraceRecord& out);

// The lines that explain a failed probe, each "label:     text" as the
// client prints its reply; empty for a probe that succeeded or that was
// denied before it went out.
std::vector<std::string> explainProbeFailure(const TraceRecord& record);

// A private temporary file (mode 0600) that the hosts this process starts
// trace into: made, and named in TARVIX_TRACE, by start(); removed, and the
// variable restored, on destruction. Not thread-safe (it changes this
// process's environment).
class TraceCapture {
 public:
  // Null when no temporary file can be made: the host then runs untraced.
  static std::unique_ptr<TraceCapture> start();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // What the host wrote so far (at most a few MiB).
  std::string read() const;

 private:
  TraceCapture(std::string path, bool hadPrevious, std::string previous)
      : path_(std::move(path)), hadPrevious_(hadPrevious), previous_(std::move(previous)) {}
  std::string path_;
  bool hadPrevious_;
  std::string previous_;
};

}  // namespace tarvix::client
