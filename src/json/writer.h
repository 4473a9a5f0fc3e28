// JSON text writing for replies: compact JSON built by a Writer, strings
// quoted by appendQuoted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::json {

// Appends `s` as a JSON string: "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, quotation marks,
// backslashes and control characters escaped.
void appendQuoted(std::string& out, std::string_view s);

// Appends compact JSON to a string: the writer places the commas and colons,
// the caller the order of values. Members are written by name() followed by
// exactly one value. Thread-compatible.
// REQUIRES: containers are closed in the order they were opened, at most 64
// deep.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // The name of the next member of the open object.
  void name(std::string_view name);

  void string(std::string_view s);
  void integer(int64_t v);
  void boolean(bool v);
  // A finite number with one decimal ("12.3"); not finite or negative: 0.
  void decimal(double v);
  // An array of strings.
  void stringArray(const std::vector<std::string>& items);

 private:
  void open(char c);
  void close(char c);
  // Separates a value from the one before it in the open container.
  void beforeValue();

  std::string& out_;
  uint64_t hasItems_ = 0;  // Bit d: the container at depth d holds an item.
  int depth_ = 0;
  bool afterName_ = false;
};

}  // namespace tarvix::json
