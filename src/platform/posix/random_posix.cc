// The random source on Linux: getrandom(2).
#include <sys/random.h>

#include <cerrno>

#include "platform/posix/posix_error.h"
#include "platform/random.h"

namespace tarvix::platform {
namespace {

class PosixRandom : public RandomSource {
 public:
  Status fill(std::span<uint8_t> out) override {
    size_t have = 0;
    while (have < out.size()) {
      const ssize_t got = ::getrandom(out.data() + have, out.size() - have, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return posixError(errno);
      }
      have += static_cast<size_t>(got);
    }
    return Status();
  }
};

}  // namespace

std::unique_ptr<RandomSource> makeRandomSource() { return std::make_unique<PosixRandom>(); }

}  // namespace tarvix::platform
