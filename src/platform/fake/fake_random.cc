/*
 * Fills the span by repeating preset bytes, or with zeros when none are set; a failure leaves it
 * untouched.
 */
#include "platform/fake/fake_random.h"

namespace tarvix::platform {

Status FakeRandomSource::fill(std::span<uint8_t> out) {
  if (!failure.ok()) return failure;
  for (size_t i = 0; i < out.size(); ++i) out[i] = bytes.empty() ? 0 : bytes[i % bytes.size()];
  return Status();
}

}  // namespace tarvix::platform
