// A random source for tests that returns fixed bytes, or a failure.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/random.h"

namespace tarvix::platform {

class FakeRandomSource : public RandomSource {
 public:
  Status fill(std::span<uint8_t> out) override;
  std::vector<uint8_t> bytes;  // Repeated to fill the output.
  Status failure;
};

}  // namespace tarvix::platform
