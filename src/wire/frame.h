// Frames: a 4-byte little-endian length followed by a JSON body of 1 to
// 819200 bytes, in both directions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/streams.h"
#include "wire/records.h"

namespace tarvix {

inline constexpr size_t kMaxFrameBody = 819200;
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kInvalidMessageSize = "invalid native message size";

// Reads ahead from a byte stream through one buffer. Thread-compatible.
class BufferedReader {
 public:
  // The buffer is left uninitialised: its pages are touched only as input
  // fills them, which a short-lived host notices.
  explicit BufferedReader(platform::ByteReader& in, size_t capacity = 65536)
      : in_(in), buf_(new char[capacity]), capacity_(capacity) {}
  // Reads up to n bytes; 0 at end of input.
  StatusOr<size_t> read(char* out, size_t n);
  // True when bytes read from the stream wait in the buffer.
  bool buffered() const { return begin_ < end_; }

 private:
  platform::ByteReader& in_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A buffered writer that keeps its first failure: once a write or flush has
// failed, every later write and flush fails at once with the same status, so
// nothing is written after a partly written frame. Thread-compatible.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::ByteWriter& out, size_t capacity = 4096)
      : out_(out), capacity_(capacity) {
    buf_.reserve(capacity);
  }
  Status write(std::string_view data);
  Status flush();

 private:
  platform::ByteWriter& out_;
  size_t capacity_;
  std::string buf_;
  Status err_;
};

enum class FrameResult { kBody, kEnd };

// Reads one frame body into `body`. Returns kEnd at the end of input before
// a frame or between a complete header and its body; fails with
// "unexpected EOF" inside a header or body, with
// "invalid native message size" for a length of 0 or above 819200 (nothing
// more is read then), and with the stream's own failure otherwise.
StatusOr<FrameResult> readFrame(BufferedReader& in, std::string& body);

// Encodes the reply and writes it as one frame, then flushes. A body that
// would exceed 819200 bytes is replaced by the capacity reply with the same
// id. Returns the first failure. REQUIRES: the caller serialises calls.
Status writeFrame(BufferedWriter& out, const Reply& reply);

}  // namespace tarvix
