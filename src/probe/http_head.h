// A bounded reader of HTTP/1.x response heads, for the answer to CONNECT.
//
// The head is read through a buffer of a fixed size that draws on the
// connection through a limiter: at most `limit` bytes are ever taken from the
// connection while the head is read, and bytes beyond the head that arrived
// with it stay in the buffer for the caller.
//
// Accepted: a status line "HTTP/1.<digit> <3 digits>" followed by a space and
// a reason (printable bytes and tabs) or by the line end; header lines
// "name:value" with a token name and a value without control bytes other
// than tab; lines ending in CRLF or a bare LF; an empty line ending the head.
// Everything else is refused, obsolete line folding included.
//
// Thread-compatible.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "platform/network.h"

namespace tarvix::probe {

inline constexpr std::string_view kMalformedStatusLine = "malformed HTTP status line";
inline constexpr std::string_view kMalformedHeaderLine = "malformed HTTP header line";
inline constexpr std::string_view kHeadTooLarge = "HTTP response head too large";
inline constexpr std::string_view kHeadCutShort = "unexpected end of HTTP response head";

struct ResponseHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
};

class HeadReader {
 public:
  // Reads `conn` (not owned; must outlive the reader) through a buffer of
  // `bufferSize` bytes, taking at most `limit` bytes from it in all.
  HeadReader(platform::Conn& conn, size_t bufferSize, size_t limit);

  // Reads one response head. Fails with the texts above, or with the
  // connection's error.
  StatusOr<ResponseHead> readHead();

  // Bytes fetched but not consumed (those after the head).
  size_t buffered() const { return end_ - pos_; }
  // Moves up to n buffered bytes into `out`; returns how many.
  size_t takeBuffered(char* out, size_t n);

 private:
  // Reads one line without its line end; fails at the end of the stream or
  // when the limit is reached.
  StatusOr<std::string> readLine();
  // Reads once from the connection into the buffer. False at the end of the
  // stream or of the limit; `status` holds a read failure.
  bool fill(Status& status);

  platform::Conn& conn_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t remaining_;  // bytes the limiter still allows
};

// The parsers, exposed for tests and fuzzing. `line` has no line end.
bool parseStatusLine(std::string_view line, ResponseHead& head);
bool parseFieldLine(std::string_view line, std::string& name, std::string& value);

}  // namespace tarvix::probe
