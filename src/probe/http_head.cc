#include "probe/http_head.h"

#include <algorithm>
#include <cstring>

namespace tarvix::probe {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 token characters.
bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (isDigit(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Visible bytes, space, tab and bytes from 0x80 (obs-text).
bool isFieldText(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

}  // namespace

bool parseStatusLine(std::string_view line, ResponseHead& head) {
  constexpr std::string_view kPrefix = "HTTP/1.";
  if (line.size() < 12 || line.substr(0, kPrefix.size()) != kPrefix) return false;
  if (!isDigit(line[7]) || line[8] != ' ') return false;
  if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) return false;
  std::string_view reason;
  if (line.size() > 12) {
    if (line[12] != ' ') return false;
    reason = line.substr(13);
    if (!std::all_of(reason.begin(), reason.end(), isFieldText)) return false;
  }
  head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  head.reason = std::string(reason);
  return true;
}

bool parseFieldLine(std::string_view line, std::string& name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view n = line.substr(0, colon);
  if (!std::all_of(n.begin(), n.end(), isTokenChar)) return false;
  std::string_view v = line.substr(colon + 1);
  if (!std::all_of(v.begin(), v.end(), isFieldText)) return false;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  name = std::string(n);
  value = std::string(v);
  return true;
}

HeadReader::HeadReader(platform::Conn& conn, size_t bufferSize, size_t limit)
    : conn_(conn), buf_(bufferSize), remaining_(limit) {}

bool HeadReader::fill(Status& status) {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  const size_t room = std::min(buf_.size() - end_, remaining_);
  if (room == 0) return false;
  StatusOr<size_t> got = conn_.read(buf_.data() + end_, room);
  if (!got.ok()) {
    status = got.status();
    return false;
  }
  if (*got == 0) return false;
  end_ += *got;
  remaining_ -= *got;
  return true;
}

StatusOr<std::string> HeadReader::readLine() {
  std::string line;
  for (;;) {
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    if (lf != nullptr) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start);
      line.append(start, len);
      pos_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.append(start, end_ - pos_);
    pos_ = end_;
    Status status;
    if (!fill(status)) {
      if (!status.ok()) return status;
      return Status::error(std::string(remaining_ == 0 ? kHeadTooLarge : kHeadCutShort));
    }
  }
}

StatusOr<ResponseHead> HeadReader::readHead() {
  ResponseHead head;
  StatusOr<std::string> first = readLine();
  if (!first.ok()) return first.status();
  if (!parseStatusLine(*first, head)) return Status::error(std::string(kMalformedStatusLine));
  for (;;) {
    StatusOr<std::string> line = readLine();
    if (!line.ok()) return line.status();
    if (line->empty()) return head;
    std::string name, value;
    if (!parseFieldLine(*line, name, value)) {
      return Status::error(std::string(kMalformedHeaderLine));
    }
    head.fields.emplace_back(std::move(name), std::move(value));
  }
}

size_t HeadReader::takeBuffered(char* out, size_t n) {
  const size_t take = std::min(n, buffered());
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace tarvix::probe
