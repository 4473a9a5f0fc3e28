// Request bodies: the strict decoding never crashes, and its verdict is
// consistent with the reader: an accepted body stays accepted with white
// space after it, is refused with a second value after it, and every value
// the reader skips is the same span that it returns raw.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);

  tarvix::Request request;
  const bool accepted = tarvix::decodeRequestStrict(body, request).ok();
  if (accepted) {
    tarvix::Request again;
    if (!tarvix::decodeRequestStrict(body + " \r\n\t", again).ok()) std::abort();
    if (again.ID != request.ID || again.Batch != request.Batch) std::abort();
    tarvix::Request twice;
    const tarvix::Status second = tarvix::decodeRequestStrict(body + "{}", twice);
    if (second.ok() || second.message() != "multiple or invalid JSON values") std::abort();
  }

  tarvix::json::Reader skipper(body);
  tarvix::json::Reader raw(body);
  std::string_view span;
  const bool skipped = skipper.skipValue();
  const bool read = raw.readRaw(span);
  if (skipped != read) std::abort();
  if (read) {
    if (raw.position() != skipper.position()) std::abort();
    tarvix::json::Reader inner(span);
    if (!inner.skipValue() || !inner.atEnd()) std::abort();
  }
  return 0;
}
