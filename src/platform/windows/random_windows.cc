// The random source on Windows: BCryptGenRandom with the system's preferred
// generator.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>

#include "platform/random.h"
#include "platform/windows/windows_error.h"

namespace tarvix::platform {
namespace {

class WindowsRandom : public RandomSource {
 public:
  Status fill(std::span<uint8_t> out) override {
    size_t have = 0;
    while (have < out.size()) {
      const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - have, 1u << 30));
      const NTSTATUS status =
          ::BCryptGenRandom(nullptr, out.data() + have, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (status < 0) return ntError(status);
      have += chunk;
    }
    return Status();
  }
};

}  // namespace

std::unique_ptr<RandomSource> makeRandomSource() { return std::make_unique<WindowsRandom>(); }

}  // namespace tarvix::platform
