// The cryptographic random source.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/status.h"

namespace tarvix::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with cryptographically strong random bytes, or fails with the
  // platform's text. Safe for concurrent use.
  virtual Status fill(std::span<uint8_t> out) = 0;
};

// The platform's source.
std::unique_ptr<RandomSource> makeRandomSource();

}  // namespace tarvix::platform
