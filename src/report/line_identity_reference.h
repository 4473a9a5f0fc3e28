// The JSON reader's decoding of a stored line's identity, for the tests and
// the fuzz target that compare decodeLineIdentity against it: the record
// decoding every other request field goes through, followed to the letter.
#pragma once

#include <string>
#include <string_view>

#include "json/reader.h"

namespace tarvix::report::reference {

inline bool decodeLineIdentity(std::string_view line, std::string& batchId,
                               std::string& reporterId) {
  batchId.clear();
  reporterId.clear();
  return json::decodeDocument(line, [&](json::Reader& r) {
    return json::decodeRecord(r, {"batchId", "reporterId"}, /*strict=*/false,
                              [&](size_t field, json::Reader& in) {
                                return json::decodeText(in, field == 0 ? batchId : reporterId);
                              });
  });
}

}  // namespace tarvix::report::reference
