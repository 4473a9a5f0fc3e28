/*
 * Turns the raw JSON of a report batch into a checked WireBatch, and separately into its one-line
 * stored text. validateBatch tests the size, lets strictJSON run the nested decoders over one
 * reader, then checks the filled fields and last the events. A decoder that returns false abandons
 * the whole batch. Event values stay raw JSON text until validEvent decodes the two it tests.
 * reportLine works on the original text, not on the decoded batch, so it relies on validateBatch
 * having accepted that text.
 */
#include "report/batch.h"

#include "base/uuid.h"
#include "json/reader.h"

namespace tarvix::report {
namespace {

// A null leaves `out` as it was, so a null after a valid time keeps that time. Text that does not
// parse fails the whole batch, although the member is optional.
bool decodeSentAt(json::Reader& r, std::optional<PointInTime>& out) {
  if (r.skipNull()) return true;
  std::string text;
  if (!r.readString(text)) return false;
  out = parseRfc3339(text);
  return out.has_value();
}

bool decodeEvent(json::Reader& r, WireEvent& out) {
  if (r.skipNull()) {
    out.reset();
    return true;
  }
  if (!r.beginObject()) return false;
  std::map<std::string, std::string> members;
  json::Reader::Iter it;
  std::string scratch;
  std::string_view name;
  while (r.nextMember(it, name, scratch)) {
    // Indexing by the exact name makes a repeated member overwrite the earlier value, while names
    // that differ in case stay separate entries.
    std::string& slot = members[std::string(name)];
    std::string_view raw;
    if (!r.readRaw(raw)) return false;
    slot.assign(raw);
  }
  // The loop ends both at the closing brace and on malformed input; `done` tells the two apart.
  if (!it.done) return false;
  out = std::move(members);
  return true;
}

bool decodeEvents(json::Reader& r, std::vector<WireEvent>& out) {
  if (r.skipNull()) {
    out.clear();
    return true;
  }
  if (!r.beginArray()) return false;
  // A repeated "events" member replaces the earlier list instead of adding to it.
  out.clear();
  json::Reader::Iter it;
  while (r.nextElement(it)) {
    out.emplace_back();
    if (!decodeEvent(r, out.back())) return false;
  }
  return it.done;
}

// The case numbers are positions in the name list, so the two must change together; "events", at
// position 7, takes the default branch.
bool decodeBatch(json::Reader& r, WireBatch& b) {
  return json::decodeRecord(r,
                            {"schemaVersion", "batchId", "reporterId", "browser", "ruleSetVersion",
                             "rootSnapshotVersion", "sentAt", "events"},
                            /*strict=*/true, [&b](size_t field, json::Reader& in) {
                              switch (field) {
                                case 0:
                                  return json::decodeInt64(in, b.SchemaVersion);
                                case 1:
                                  return json::decodeText(in, b.BatchID);
                                case 2:
                                  return json::decodeText(in, b.ReporterID);
                                case 3:
                                  return json::decodeTextMap(in, b.Browser);
                                case 4:
                                  return json::decodeText(in, b.RuleVersion);
                                case 5:
                                  return json::decodeText(in, b.RootsVersion);
                                case 6:
                                  return decodeSentAt(in, b.SentAt);
                                default:
                                  return decodeEvents(in, b.Events);
                              }
                            });
}

// Decodes the raw value of an event member as text; null gives empty text.
bool eventText(const std::map<std::string, std::string>& event, const char* name,
               std::string& out) {
  const auto found = event.find(name);
  if (found == event.end()) return false;
  json::Reader r(found->second);
  return json::decodeText(r, out);
}

bool validEvent(const WireEvent& event) {
  if (!event) return false;
  std::string id;
  if (!eventText(*event, "eventId", id) || !isUuidText(id)) return false;
  std::string type;
  if (!eventText(*event, "type", type)) return false;
  return type == "observation" || type == "coverage";
}

Status batchError() { return Status::error(std::string(kInvalidReportBatch)); }

// Reads exactly `n` digits at text[i] and advances i.
bool digits(std::string_view text, size_t& i, size_t n, int& out) {
  if (i + n > text.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = text[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view text, size_t& i, char c) {
  if (i >= text.size() || text[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

std::optional<PointInTime> parseRfc3339(std::string_view text) {
  using namespace std::chrono;
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, i, 4, year) || !expect(text, i, '-') || !digits(text, i, 2, month) ||
      !expect(text, i, '-') || !digits(text, i, 2, day)) {
    return std::nullopt;
  }
  if (i >= text.size() || (text[i] != 'T' && text[i] != 't')) return std::nullopt;
  ++i;
  if (!digits(text, i, 2, hour) || !expect(text, i, ':') || !digits(text, i, 2, minute) ||
      !expect(text, i, ':') || !digits(text, i, 2, second)) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t start = i;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits
    // `scale` reaches 0 and further digits add nothing, which truncates the fraction and keeps the
    // sum within 999999999.
    int32_t scale = 100000000;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      nanos += static_cast<int32_t>(text[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
  }
  int offsetMinutes = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(text, i, 2, oh) || !expect(text, i, ':') || !digits(text, i, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Minutes ahead of UTC, subtracted below: 09:43:22+01:00 gives 60 and 07:13:22-01:30 gives
    // -90, and both end at 08:43:22.
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // digits() limits only how many digits there are, so ranges are checked here. ok() refuses 30
  // February and month 13; a leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  PointInTime out;
  out.seconds = sys_seconds(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) -
                minutes(offsetMinutes);
  out.nanoseconds = nanos;
  return out;
}

StatusOr<WireBatch> validateBatch(std::string_view raw) {
  if (raw.size() > kMaxBatchBytes) return batchError();
  WireBatch batch;
  if (!json::strictJSON(raw, [&batch](json::Reader& r) { return decodeBatch(r, batch); }).ok()) {
    return batchError();
  }
  if (batch.SchemaVersion != 1 || !isUuidText(batch.BatchID) || !isUuidText(batch.ReporterID) ||
      batch.Events.empty() || batch.Events.size() > kMaxEvents) {
    return batchError();
  }
  // Runs after the batch checks, so a batch with too many events gets the batch error even when
  // one of its events is bad. Event ids are not compared with each other.
  for (const WireEvent& event : batch.Events) {
    if (!validEvent(event)) return Status::error(std::string(kInvalidReportEvent));
  }
  return batch;
}

StatusOr<std::string> reportLine(std::string_view raw) {
  std::string line;
  line.reserve(raw.size() + 1);
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '"') {
      line.push_back(c);
      ++i;
      continue;
    }
    // A string token, copied whole: its escapes and bytes stay as written.
    size_t end = i + 1;
    while (end < raw.size() && raw[end] != '"') end += raw[end] == '\\' ? 2 : 1;
    // An escape skips two bytes, so `end` can pass the size by one when the text stops after a
    // backslash; `>=` covers that as well as a missing quotation mark.
    if (end >= raw.size()) return Status::error("unterminated string");
    line.append(raw.substr(i, end + 1 - i));
    i = end + 1;
  }
  // Valid JSON has no raw line feed inside a string, so for a validated batch this is the only one
  // in the line.
  line.push_back('\n');
  return line;
}

}  // namespace tarvix::report
