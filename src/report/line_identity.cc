#include "report/line_identity.h"

#include "json/reader.h"

namespace tarvix::report {

bool decodeLineIdentity(std::string_view line, std::string& batchId, std::string& reporterId) {
  batchId.clear();
  reporterId.clear();
  return json::decodeDocument(line, [&](json::Reader& r) {
    return json::decodeRecord(r, {"batchId", "reporterId"}, /*strict=*/false,
                              [&](size_t field, json::Reader& in) {
                                return json::decodeText(in, field == 0 ? batchId : reporterId);
                              });
  });
}

}  // namespace tarvix::report
