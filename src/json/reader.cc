#include "json/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "json/scan.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace tarvix::json {

namespace {

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view s, size_t at, char32_t& out) {
  if (at + 4 > s.size()) return false;
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[at + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  out = v;
  return true;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void Reader::skipSpace() {
  if (pos_ < in_.size() && isSpace(in_[pos_])) pos_ = scan::skipWhiteSpace(in_, pos_ + 1);
}

Kind Reader::peek() {
  skipSpace();
  if (pos_ >= in_.size()) return Kind::kEnd;
  switch (in_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
      return Kind::kTrue;
    case 'f':
      return Kind::kFalse;
    case 'n':
      return Kind::kNull;
    default:
      return (in_[pos_] == '-' || isDigit(in_[pos_])) ? Kind::kNumber : Kind::kInvalid;
  }
}

// Scans the string at pos_ (which holds the opening quote). When scratch is
// null the string is only validated; otherwise `out` is set to a view of the
// input (no escape, valid UTF-8) or of *scratch holding the decoded text.
bool Reader::scanString(std::string_view& out, std::string* scratch) {
  const size_t start = ++pos_;
  // Fast path: plain ASCII up to the closing quote.
  const size_t i = scan::findStringSpecial(in_, start);
  if (i < in_.size() && in_[i] == '"') {
    out = in_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  // Slow path: validate everything, decoding only when needed.
  bool needsDecode = false;
  size_t j = i;
  while (true) {
    if (j >= in_.size()) return false;
    const unsigned char c = static_cast<unsigned char>(in_[j]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c == '\\') {
      if (j + 1 >= in_.size()) return false;
      const char e = in_[j + 1];
      if (e == 'u') {
        char32_t v;
        if (!readHex4(in_, j + 2, v)) return false;
        j += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        j += 2;
      } else {
        return false;
      }
      needsDecode = true;
      continue;
    }
    if (c < 0x80) {
      j = scan::findStringSpecial(in_, j + 1);
      continue;
    }
    const size_t n = unicode::validSequenceLength(in_, j);
    if (n == 0) {
      needsDecode = true;
      ++j;
    } else {
      j += n;
    }
  }
  const size_t end = j;
  pos_ = end + 1;
  if (!needsDecode || scratch == nullptr) {
    out = in_.substr(start, end - start);
    return true;
  }
  std::string& buf = *scratch;
  buf.clear();
  buf.append(in_.data() + start, i - start);
  size_t k = i;
  while (k < end) {
    const unsigned char c = static_cast<unsigned char>(in_[k]);
    if (c == '\\') {
      const char e = in_[k + 1];
      switch (e) {
        case 'b':
          buf.push_back('\b');
          break;
        case 'f':
          buf.push_back('\f');
          break;
        case 'n':
          buf.push_back('\n');
          break;
        case 'r':
          buf.push_back('\r');
          break;
        case 't':
          buf.push_back('\t');
          break;
        case 'u': {
          char32_t v = 0;
          readHex4(in_, k + 2, v);
          k += 6;
          if (v >= 0xD800 && v <= 0xDBFF) {
            char32_t lo = 0;
            if (k + 1 < end && in_[k] == '\\' && in_[k + 1] == 'u' && readHex4(in_, k + 2, lo) &&
                lo >= 0xDC00 && lo <= 0xDFFF) {
              k += 6;
              v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              v = unicode::kReplacement;
            }
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            v = unicode::kReplacement;
          }
          unicode::appendUtf8(buf, v);
          continue;
        }
        default:  // '"', '\\', '/'
          buf.push_back(e);
          break;
      }
      k += 2;
      continue;
    }
    if (c < 0x80) {
      const size_t plain = std::min(scan::findStringSpecial(in_, k + 1), end);
      buf.append(in_.data() + k, plain - k);
      k = plain;
      continue;
    }
    const size_t n = unicode::validSequenceLength(in_, k);
    if (n == 0) {
      unicode::appendUtf8(buf, unicode::kReplacement);
      ++k;
    } else {
      buf.append(in_.data() + k, n);
      k += n;
    }
  }
  out = buf;
  return true;
}

// Scans a number per the JSON grammar and returns its text.
bool Reader::scanNumber(std::string_view& out) {
  const size_t start = pos_;
  size_t i = pos_;
  if (i < in_.size() && in_[i] == '-') ++i;
  if (i >= in_.size()) return false;
  if (in_[i] == '0') {
    ++i;
  } else if (isDigit(in_[i])) {
    while (i < in_.size() && isDigit(in_[i])) ++i;
  } else {
    return false;
  }
  if (i < in_.size() && in_[i] == '.') {
    ++i;
    if (i >= in_.size() || !isDigit(in_[i])) return false;
    while (i < in_.size() && isDigit(in_[i])) ++i;
  }
  if (i < in_.size() && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < in_.size() && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (i >= in_.size() || !isDigit(in_[i])) return false;
    while (i < in_.size() && isDigit(in_[i])) ++i;
  }
  out = in_.substr(start, i - start);
  pos_ = i;
  return true;
}

bool Reader::readString(std::string& out) {
  std::string scratch;
  std::string_view view;
  if (!readStringView(view, scratch)) return false;
  out.assign(view);
  return true;
}

bool Reader::readStringView(std::string_view& out, std::string& scratch) {
  if (peek() != Kind::kString) return false;
  return scanString(out, &scratch);
}

bool Reader::readInt64(int64_t& out) {
  if (peek() != Kind::kNumber) return false;
  std::string_view text;
  if (!scanNumber(text)) return false;
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  // Only an integer: no fraction, no exponent.
  uint64_t magnitude = 0;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    out = magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                           : -static_cast<int64_t>(magnitude);
  } else {
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool Reader::readBool(bool& out) {
  const Kind k = peek();
  if (k == Kind::kTrue && in_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return true;
  }
  if (k == Kind::kFalse && in_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return true;
  }
  return false;
}

bool Reader::readNull() {
  if (peek() == Kind::kNull && in_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

bool Reader::skipNull() {
  if (peek() != Kind::kNull) return false;
  return readNull();
}

// Reads a member name and its ":" inside an object being skipped.
bool Reader::skipMemberName() {
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return false;
  std::string_view ignored;
  if (!scanString(ignored, nullptr)) return false;
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return false;
  ++pos_;
  return true;
}

// Iterative, so that deep nesting costs no stack: `open` holds the brackets
// of the containers entered so far.
bool Reader::skipValue() {
  std::string open;
  std::string_view ignored;
  for (;;) {
    // One value.
    switch (peek()) {
      case Kind::kObject:
      case Kind::kArray: {
        const char opener = in_[pos_++];
        skipSpace();
        if (pos_ < in_.size() && in_[pos_] == (opener == '{' ? '}' : ']')) {
          ++pos_;
          break;
        }
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return false;
        open.push_back(opener);
        if (opener == '{' && !skipMemberName()) return false;
        continue;
      }
      case Kind::kString:
        if (!scanString(ignored, nullptr)) return false;
        break;
      case Kind::kNumber:
        if (!scanNumber(ignored)) return false;
        break;
      case Kind::kTrue:
      case Kind::kFalse: {
        bool b;
        if (!readBool(b)) return false;
        break;
      }
      case Kind::kNull:
        if (!readNull()) return false;
        break;
      default:
        return false;
    }
    // After a value: close finished containers or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      skipSpace();
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_];
      if (c == ',') {
        ++pos_;
        if (open.back() == '{' && !skipMemberName()) return false;
        break;
      }
      if (c == (open.back() == '{' ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      return false;
    }
  }
}

bool Reader::readRaw(std::string_view& out) {
  const Kind k = peek();
  if (k == Kind::kEnd || k == Kind::kInvalid) return false;
  const size_t start = pos_;
  if (!skipValue()) return false;
  out = in_.substr(start, pos_ - start);
  return true;
}

bool Reader::beginObject() {
  if (peek() != Kind::kObject) return false;
  ++pos_;
  return true;
}

// Moves to the next item of an open container: consumes `close` and reports
// the end, or consumes the "," that separates items (none before the first).
bool Reader::nextItem(Iter& it, char close) {
  it.done = false;
  skipSpace();
  if (pos_ >= in_.size()) return false;
  if (in_[pos_] == close) {
    ++pos_;
    it.done = true;
    return false;
  }
  if (!it.first) {
    if (in_[pos_] != ',') return false;
    ++pos_;
    skipSpace();
  }
  it.first = false;
  return true;
}

bool Reader::nextMember(Iter& it, std::string_view& name, std::string& scratch) {
  if (!nextItem(it, '}')) return false;
  if (pos_ >= in_.size() || in_[pos_] != '"') return false;
  if (!scanString(name, &scratch)) return false;
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return false;
  ++pos_;
  return true;
}

bool Reader::beginArray() {
  if (peek() != Kind::kArray) return false;
  ++pos_;
  return true;
}

bool Reader::nextElement(Iter& it) { return nextItem(it, ']'); }

size_t matchField(std::initializer_list<std::string_view> names, std::string_view member) {
  size_t i = 0;
  for (std::string_view n : names) {
    if (n == member) return i;
    ++i;
  }
  // Field names are ASCII; an ASCII member name folds like ASCII, while a
  // non-ASCII one may fold onto ASCII letters (the Kelvin sign onto k).
  const bool ascii = isAscii(member);
  i = 0;
  for (std::string_view n : names) {
    if (ascii ? asciiEqualFold(n, member) : unicode::equalFold(n, member)) return i;
    ++i;
  }
  return names.size();
}

bool decodeText(Reader& r, std::string& out) {
  if (r.skipNull()) return true;
  return r.readString(out);
}

bool decodeInt64(Reader& r, int64_t& out) {
  if (r.skipNull()) return true;
  return r.readInt64(out);
}

bool decodeBool(Reader& r, bool& out) {
  if (r.skipNull()) return true;
  return r.readBool(out);
}

bool decodeTextList(Reader& r, std::vector<std::string>& out) {
  out.clear();
  if (r.skipNull()) return true;
  if (!r.beginArray()) return false;
  Reader::Iter it;
  while (r.nextElement(it)) {
    std::string& item = out.emplace_back();
    if (!decodeText(r, item)) return false;
  }
  return it.done;
}

bool decodeTextMap(Reader& r, std::map<std::string, std::string>& out) {
  if (r.skipNull()) {
    out.clear();
    return true;
  }
  if (!r.beginObject()) return false;
  Reader::Iter it;
  std::string scratch;
  std::string_view name;
  while (r.nextMember(it, name, scratch)) {
    std::string value;
    if (!decodeText(r, value)) return false;
    out[std::string(name)] = std::move(value);
  }
  return it.done;
}

bool decodeRaw(Reader& r, std::string& out) {
  std::string_view raw;
  if (!r.readRaw(raw)) return false;
  out.assign(raw);
  return true;
}

}  // namespace tarvix::json
