// The identity of a stored line: the decoder accepts exactly the lines the
// JSON reader's record decoding accepts, with the same two ids; a line is
// accepted only when it is exactly one JSON object or null, and acceptance
// does not depend on white space around it or on a line feed at its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/reader.h"
#include "report/line_identity.h"
#include "report/line_identity_reference.h"
#include "rules_fuzz.h"

using tarvix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262145) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string batchId, reporterId;
  const bool accepted = tarvix::report::decodeLineIdentity(line, batchId, reporterId);
  std::string refBatchId, refReporterId;
  require(
      accepted == tarvix::report::reference::decodeLineIdentity(line, refBatchId, refReporterId),
      "the decoder and the reader disagree on a line", line);
  if (!accepted) return 0;
  require(batchId == refBatchId && reporterId == refReporterId,
          "the decoder and the reader decode different ids", line);

  tarvix::json::Reader reader(line);
  const tarvix::json::Kind kind = reader.peek();
  require(kind == tarvix::json::Kind::kObject || kind == tarvix::json::Kind::kNull,
          "accepted a line that is neither an object nor null", line);
  require(reader.skipValue() && reader.atEnd(), "accepted a line that is not one value", line);

  std::string b2, r2;
  require(tarvix::report::decodeLineIdentity(" \t" + line + "\r\n", b2, r2),
          "white space around an accepted line refused", line);
  require(b2 == batchId && r2 == reporterId, "white space changed the ids", line);
  require(!tarvix::report::decodeLineIdentity(line + "0", b2, r2),
          "a second value after the line accepted", line);
  return 0;
}
