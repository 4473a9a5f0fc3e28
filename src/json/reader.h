// JSON reader: a pull reader over one input buffer plus the record-decoding
// helpers that implement the system's decoding rules.
//
// The reader never copies what it only skips, and it returns strings as views
// into the input when they hold no escape and no invalid UTF-8; otherwise it
// decodes them into a caller-provided scratch buffer. Invalid UTF-8 inside a
// string becomes U+FFFD (one per invalid byte); an escaped lone surrogate
// does too.
//
// Decoding rules (decodeRecord and the field helpers):
//  - a member is matched to a field by exact name first, otherwise by a
//    name equal under Unicode simple case folding;
//  - a repeated member: the last occurrence wins; a record given twice is
//    merged member by member;
//  - null leaves a text, number, boolean or record unchanged and empties a
//    list or map;
//  - a wrong JSON type, an integer with a fraction or exponent or outside
//    the signed 64-bit range, or malformed JSON fails;
//  - members matching no field are skipped, or fail under the strict rule.
//
// Thread-compatible: one Reader per thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvix::json {

enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kEnd, kInvalid };

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // Skips white space and classifies the next value. kEnd at end of input,
  // kInvalid for a byte that starts no value.
  Kind peek();
  // True when only white space remains.
  bool atEnd() { return peek() == Kind::kEnd; }
  size_t position() const { return pos_; }
  std::string_view input() const { return in_; }

  // Each read consumes one value of the named kind and returns false (leaving
  // the position unspecified) when the next value is malformed or of another
  // kind.
  bool readString(std::string& out);
  // Returns a view into the input when possible, else decodes into scratch
  // and returns a view of scratch.
  bool readStringView(std::string_view& out, std::string& scratch);
  bool readInt64(int64_t& out);
  bool readBool(bool& out);
  bool readNull();
  // Consumes a null if one is next; returns whether it did.
  bool skipNull();
  // Validates and skips one value of any kind.
  bool skipValue();
  // Validates one value and returns its exact bytes.
  bool readRaw(std::string_view& out);

  // Object and array iteration. beginObject consumes "{" and beginArray
  // consumes "["; then nextMember reads the next member name and its ":",
  // and nextElement positions at the next element, each returning true while
  // there is one. At the closing bracket they consume it and return false
  // with it.done set; on malformed input they return false with it.done
  // clear.
  struct Iter {
    bool first = true;
    bool done = false;
  };
  bool beginObject();
  bool nextMember(Iter& it, std::string_view& name, std::string& scratch);
  bool beginArray();
  bool nextElement(Iter& it);

  // Nesting depth limit for skipped and raw values.
  static constexpr int kMaxDepth = 10000;

 private:
  void skipSpace();
  bool scanString(std::string_view& out, std::string* scratch);
  bool scanNumber(std::string_view& out);
  bool skipMemberName();
  bool nextItem(Iter& it, char close);

  std::string_view in_;
  size_t pos_ = 0;
};

// Field decoders. Each consumes one value; null leaves scalars unchanged and
// clears lists and maps. Each returns false on a wrong type or malformed JSON.
bool decodeText(Reader& r, std::string& out);
bool decodeInt64(Reader& r, int64_t& out);
bool decodeBool(Reader& r, bool& out);
bool decodeTextList(Reader& r, std::vector<std::string>& out);
// A map from text to text; a null value is stored as empty text.
bool decodeTextMap(Reader& r, std::map<std::string, std::string>& out);
// The exact bytes of any value (null included, as "null").
bool decodeRaw(Reader& r, std::string& out);

// Decodes one object into a record. `names` lists the record's fields;
// `field(i, r)` decodes the value of field i. Null leaves the record as it
// is. Unknown members are skipped, or fail when `strict`.
template <typename FieldFn>
bool decodeRecord(Reader& r, std::initializer_list<std::string_view> names, bool strict,
                  FieldFn&& field);

// Finds the field for a member name: exact match first, then a match under
// simple case folding. Returns names.size() when none matches.
size_t matchField(std::initializer_list<std::string_view> names, std::string_view member);

// Whole-input decoding. `decodeValue(r)` decodes the single value.
//  - decodeDocument: exactly one value with only white space around it.
//  - strictJSON: decodeValue under the strict rule, then only white space may
//    follow, else "multiple or invalid JSON values".
inline constexpr std::string_view kMultipleValues = "multiple or invalid JSON values";

template <typename ValueFn>
bool decodeDocument(std::string_view input, ValueFn&& decodeValue) {
  Reader r(input);
  if (!decodeValue(r)) return false;
  return r.atEnd();
}

template <typename ValueFn>
Status strictJSON(std::string_view input, ValueFn&& decodeValue) {
  Reader r(input);
  if (r.peek() == Kind::kEnd || !decodeValue(r)) return Status::error("invalid JSON value");
  if (!r.atEnd()) return Status::error(std::string(kMultipleValues));
  return Status();
}

// ---- implementation of the template ----

template <typename FieldFn>
bool decodeRecord(Reader& r, std::initializer_list<std::string_view> names, bool strict,
                  FieldFn&& field) {
  if (r.skipNull()) return true;
  if (!r.beginObject()) return false;
  std::string scratch;
  std::string_view name;
  Reader::Iter it;
  while (r.nextMember(it, name, scratch)) {
    const size_t index = matchField(names, name);
    if (index == names.size()) {
      if (strict || !r.skipValue()) return false;
      continue;
    }
    if (!field(index, r)) return false;
  }
  return it.done;
}

}  // namespace tarvix::json
