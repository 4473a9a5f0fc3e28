// The identity of a stored line: the fast scanner gives the same answer and
// the same ids as the general JSON reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "report/line_identity.h"
#include "rules_fuzz.h"

using tarvix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262145) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string b1, r1, b2, r2;
  const bool fast = tarvix::report::decodeLineIdentity(line, b1, r1);
  const bool general = tarvix::report::decodeLineIdentityWithReader(line, b2, r2);
  require(fast == general, "the two decodings disagree on acceptance", line);
  if (fast) require(b1 == b2 && r1 == r2, "the two decodings give other ids", line);
  return 0;
}
