#include "report/line_identity.h"

#include <cstdint>
#include <cstring>

#include "json/reader.h"

namespace tarvix::report {
namespace {

// A validating scanner for the common case: it accepts only well-formed
// JSON, skipping strings eight bytes at a time. Whatever it does not accept
// goes to the general reader, which has the last word.
class FastScanner {
 public:
  explicit FastScanner(std::string_view in) : in_(in) {}

  bool identity(std::string& batchId, std::string& reporterId) {
    skipSpace();
    if (in_.compare(pos_, 4, "null") == 0) {
      pos_ += 4;
    } else if (!object(batchId, reporterId)) {
      return false;
    }
    skipSpace();
    return pos_ == in_.size();
  }

 private:
  static constexpr int kMaxDepth = 256;

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }

  bool object(std::string& batchId, std::string& reporterId) {
    if (pos_ >= in_.size() || in_[pos_] != '{') return false;
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      const size_t nameStart = pos_;
      bool plain = true;
      if (!string(plain)) return false;
      std::string_view name = in_.substr(nameStart + 1, pos_ - nameStart - 2);
      std::string scratch;
      if (!plain) {
        json::Reader r(in_.substr(nameStart, pos_ - nameStart));
        if (!r.readStringView(name, scratch)) return false;
      }
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return false;
      ++pos_;
      skipSpace();
      const size_t valueStart = pos_;
      if (!value(0)) return false;
      const size_t field = json::matchField({"batchId", "reporterId"}, name);
      if (field < 2) {
        json::Reader r(in_.substr(valueStart, pos_ - valueStart));
        if (!json::decodeText(r, field == 0 ? batchId : reporterId)) return false;
      }
      skipSpace();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (in_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool value(int depth) {
    if (depth > kMaxDepth || pos_ >= in_.size()) return false;
    bool plain;
    switch (in_[pos_]) {
      case '"':
        return string(plain);
      case '{':
      case '[':
        return container(depth);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool container(int depth) {
    const char close = in_[pos_] == '{' ? '}' : ']';
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == close) {
      ++pos_;
      return true;
    }
    bool plain;
    for (;;) {
      skipSpace();
      if (close == '}') {
        if (pos_ >= in_.size() || in_[pos_] != '"' || !string(plain)) return false;
        skipSpace();
        if (pos_ >= in_.size() || in_[pos_] != ':') return false;
        ++pos_;
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == close) {
        ++pos_;
        return true;
      }
      if (in_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (in_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  bool number() {
    size_t i = pos_;
    if (i < in_.size() && in_[i] == '-') ++i;
    if (i >= in_.size() || !isDigit(in_[i])) return false;
    if (in_[i] == '0') {
      ++i;
    } else {
      while (i < in_.size() && isDigit(in_[i])) ++i;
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
    pos_ = i;
    return true;
  }

  // Skips a string token at pos_ (a quotation mark). `plain` is cleared when
  // it holds an escape or a byte above 0x7F, whose decoding differs from the
  // bytes.
  bool string(bool& plain) {
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    plain = true;
    size_t i = pos_ + 1;
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (;;) {
      // Eight bytes at a time while none is a quotation mark, a backslash, a
      // control character or above 0x7F.
      while (i + 8 <= in_.size()) {
        uint64_t w;
        std::memcpy(&w, in_.data() + i, 8);
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t slash = w ^ (kOnes * '\\');
        const uint64_t special =
            ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
        if ((special & kHigh) != 0) break;
        i += 8;
      }
      if (i >= in_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(in_[i]);
      if (c == '"') {
        pos_ = i + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        plain = false;
        ++i;
        continue;
      }
      if (c == '\\') {
        plain = false;
        if (i + 1 >= in_.size()) return false;
        const char e = in_[i + 1];
        if (e == 'u') {
          if (i + 6 > in_.size()) return false;
          for (size_t k = 2; k < 6; ++k) {
            if (!isHex(in_[i + k])) return false;
          }
          i += 6;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
          i += 2;
        } else {
          return false;
        }
        continue;
      }
      ++i;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

bool decodeLineIdentityWithReader(std::string_view line, std::string& batchId,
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

bool decodeLineIdentity(std::string_view line, std::string& batchId, std::string& reporterId) {
  batchId.clear();
  reporterId.clear();
  if (FastScanner(line).identity(batchId, reporterId)) return true;
  return decodeLineIdentityWithReader(line, batchId, reporterId);
}

}  // namespace tarvix::report
