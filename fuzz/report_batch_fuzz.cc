// validateBatch and the report line: an accepted batch compacts to a single
// line with no white space outside strings, holding the same tokens, which
// is accepted again with the same identity.
//
// An input starting with "@" is placed as the value of a member of an event
// of an otherwise valid batch, so that most inputs reach the compaction.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/reader.h"
#include "report/batch.h"
#include "rules_fuzz.h"

using tarvix::fuzz::require;
using tarvix::json::Kind;
using tarvix::json::Reader;

namespace {

// Appends the token sequence of one value: structure, decoded member names
// and the exact text of every scalar.
bool tokens(Reader& r, std::string& out, int depth) {
  if (depth > 200) return false;
  std::string scratch;
  std::string_view text;
  switch (r.peek()) {
    case Kind::kObject: {
      if (!r.beginObject()) return false;
      out += '{';
      Reader::Iter it;
      while (r.nextMember(it, text, scratch)) {
        out += std::to_string(text.size()) + ":" + std::string(text);
        if (!tokens(r, out, depth + 1)) return false;
      }
      out += '}';
      return it.done;
    }
    case Kind::kArray: {
      if (!r.beginArray()) return false;
      out += '[';
      Reader::Iter it;
      while (r.nextElement(it)) {
        if (!tokens(r, out, depth + 1)) return false;
      }
      out += ']';
      return it.done;
    }
    default:
      if (!r.readRaw(text)) return false;
      out += std::to_string(text.size()) + ":" + std::string(text);
      return true;
  }
}

bool whiteSpaceOutsideStrings(std::string_view s) {
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvix::report::kMaxBatchBytes + 16) return 0;
  std::string raw(reinterpret_cast<const char*>(data), size);
  if (!raw.empty() && raw[0] == '@') {
    raw =
        "{ \"schemaVersion\" : 1 ,\n \"batchId\":\"00000000-0000-4000-8000-000000000001\",\t"
        "\"reporterId\":\"00000000-0000-4000-8000-000000000002\", \"events\" : [ {\r\n"
        "\"eventId\":\"00000000-0000-4000-8000-000000000003\",\"type\":\"coverage\", \"x\" :" +
        raw.substr(1) + " } ] }";
  }
  const auto batch = tarvix::report::validateBatch(raw);
  if (!batch.ok()) {
    const std::string& e = batch.status().message();
    require(e == "invalid report batch" || e == "invalid report event", "unknown batch error", raw);
    return 0;
  }
  const auto line = tarvix::report::reportLine(raw);
  require(line.ok(), "an accepted batch does not compact", raw);
  const std::string& text = line.value();
  require(!text.empty() && text.back() == '\n', "a report line ends without a line feed", raw);
  const std::string_view body(text.data(), text.size() - 1);
  require(body.find('\n') == std::string_view::npos, "a report line spans lines", raw);
  require(!whiteSpaceOutsideStrings(body), "white space outside strings", raw);
  require(body.size() <= raw.size(), "compaction grew the batch", raw);

  std::string before, after;
  Reader a(raw), b(body);
  require(tokens(a, before, 0) && a.atEnd(), "an accepted batch has no token sequence", raw);
  require(tokens(b, after, 0) && b.atEnd(), "a report line does not parse", raw);
  require(before == after, "compaction changed the tokens", raw);

  const auto again = tarvix::report::validateBatch(body);
  require(again.ok(), "a report line is not an accepted batch", raw);
  require(again->BatchID == batch->BatchID && again->ReporterID == batch->ReporterID &&
              again->Events.size() == batch->Events.size(),
          "a report line has another identity", raw);
  return 0;
}
