// Byte streams: the host's standard input and output, and files read whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/status.h"

namespace tarvix::platform {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes into buf. Returns the number read; 0 means end of
  // input (a closed pipe counts as end of input). A failure carries the
  // platform's text.
  virtual StatusOr<size_t> read(char* buf, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` or fails with the platform's text.
  virtual Status write(std::string_view data) = 0;
};

}  // namespace tarvix::platform
