#include "report/line_identity.h"

#include "json/reader.h"
#include "json/scan.h"

namespace tarvix::report {
namespace {

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  if (i >= s.size() || !isSpace(s[i])) return i;
  return json::scan::skipWhiteSpace(s, i + 1);
}

// The string whose opening quotation mark is at `i`, decoded; `i` moves past
// its closing one. A string of plain ASCII (`plain` set) is a view of `s`;
// any other is decoded by the JSON reader (escapes, invalid UTF-8), into
// `scratch`.
bool readString(std::string_view s, size_t& i, std::string_view& out, std::string& scratch,
                bool& plain) {
  const size_t end = json::scan::findStringSpecial(s, i + 1);
  plain = end < s.size() && s[end] == '"';
  if (plain) {
    out = s.substr(i + 1, end - i - 1);
    i = end + 1;
    return true;
  }
  json::Reader r(s.substr(i));
  if (!r.readStringView(out, scratch)) return false;
  i += r.position();
  return true;
}

constexpr std::string_view kBatchId = "batchId";
constexpr std::string_view kReporterId = "reporterId";

}  // namespace

// The record decoding of the JSON reader (decodeDocument, decodeRecord,
// decodeText), written out for the one record that every stored line is
// decoded into, with the members that are not ids only validated, by
// json::scan::skipValue. The report scan decodes every line of up to nine
// reports of 8 MiB on each append, and the generic record decoding is the
// larger part of its time.
bool decodeLineIdentity(std::string_view line, std::string& batchId, std::string& reporterId) {
  batchId.clear();
  reporterId.clear();
  const size_t n = line.size();
  size_t i = skipSpace(line, 0);
  if (i >= n) return false;
  if (line[i] == 'n') {
    if (line.substr(i, 4) != "null") return false;
    return skipSpace(line, i + 4) == n;
  }
  if (line[i] != '{') return false;
  ++i;
  std::string scratch;
  for (bool first = true;; first = false) {
    i = skipSpace(line, i);
    if (i >= n) return false;
    if (line[i] == '}') {
      ++i;
      break;
    }
    if (!first) {
      if (line[i] != ',') return false;
      i = skipSpace(line, i + 1);
      if (i >= n) return false;
    }
    if (line[i] != '"') return false;
    std::string_view name;
    bool plain;
    if (!readString(line, i, name, scratch, plain)) return false;
    i = skipSpace(line, i);
    if (i >= n || line[i] != ':') return false;
    ++i;
    // An ASCII name matches a field, exactly or folded, only when it has
    // the field's length; any other name goes through the reader's matching.
    const size_t field =
        plain && name.size() != kBatchId.size() && name.size() != kReporterId.size()
            ? 2
            : json::matchField({kBatchId, kReporterId}, name);
    if (field > 1) {
      i = json::scan::skipValue(line, i);
      if (i == json::scan::kMalformed) return false;
      continue;
    }
    // An id: text, or null, which leaves it as it is.
    i = skipSpace(line, i);
    if (i >= n) return false;
    if (line[i] == 'n') {
      if (line.substr(i, 4) != "null") return false;
      i += 4;
      continue;
    }
    if (line[i] != '"') return false;
    std::string_view value;
    if (!readString(line, i, value, scratch, plain)) return false;
    (field == 0 ? batchId : reporterId).assign(value);
  }
  return skipSpace(line, i) == n;
}

}  // namespace tarvix::report
