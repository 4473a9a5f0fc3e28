#include "json/writer.h"

#include "unicode/utf8.h"

namespace tarvix::json {

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = unicode::validSequenceLength(s, i);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
        continue;
      }
      // U+2028 is E2 80 A8, U+2029 is E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '<':
      case '>':
      case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::beforeValue() {
  if (afterName_) {
    afterName_ = false;
    return;
  }
  if (depth_ == 0) return;
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (hasItems_ & bit) out_.push_back(',');
  hasItems_ |= bit;
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  ++depth_;
  hasItems_ &= ~(uint64_t{1} << (depth_ - 1));
}

void Writer::close(char c) {
  out_.push_back(c);
  --depth_;
}

void Writer::name(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_.push_back(':');
  afterName_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::integer(int64_t v) {
  beforeValue();
  out_.append(std::to_string(v));
}

void Writer::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::decimal(double v) {
  beforeValue();
  if (!(v >= 0) || v > 1e15) v = 0;
  // Tenths, rounded half up, written without the locale.
  const auto tenths = static_cast<int64_t>(v * 10 + 0.5);
  out_.append(std::to_string(tenths / 10));
  out_.push_back('.');
  out_.push_back(static_cast<char>('0' + tenths % 10));
}

void Writer::stringArray(const std::vector<std::string>& items) {
  beginArray();
  for (const std::string& item : items) string(item);
  endArray();
}

}  // namespace tarvix::json
