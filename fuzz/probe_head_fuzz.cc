// The CONNECT response-head reader: it never takes more than its limit from
// the connection, its answer does not depend on how the bytes are split into
// reads, and what it leaves buffered is exactly what followed the head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "probe/http_head.h"
#include "rules_fuzz.h"

using tarvix::fuzz::require;

namespace {

constexpr size_t kLimit = 16384;

class TextConn : public tarvix::platform::Conn {
 public:
  TextConn(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  tarvix::StatusOr<size_t> read(char* buf, size_t n) override {
    const size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  tarvix::Status write(std::string_view) override { return tarvix::Status(); }
  tarvix::Status setDeadline(std::optional<Clock::time_point>) override { return tarvix::Status(); }
  size_t taken() const { return pos_; }

 private:
  std::string_view text_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct Outcome {
  bool ok;
  std::string error;
  int status = 0;
  size_t fields = 0;
  size_t headBytes = 0;  // bytes taken minus bytes left buffered
};

Outcome readOnce(std::string_view input, size_t chunk) {
  TextConn conn(input, chunk);
  tarvix::probe::HeadReader reader(conn, 4096, kLimit);
  tarvix::StatusOr<tarvix::probe::ResponseHead> head = reader.readHead();
  require(conn.taken() <= kLimit, "read past the limit", input);
  Outcome out{head.ok(), head.ok() ? "" : head.status().message()};
  if (head.ok()) {
    out.status = head->status;
    out.fields = head->fields.size();
    out.headBytes = conn.taken() - reader.buffered();
    std::string rest(reader.buffered(), '\0');
    reader.takeBuffered(rest.data(), rest.size());
    require(input.substr(out.headBytes, rest.size()) == rest, "buffered bytes are not the rest",
            input);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  const size_t chunk = data[0] == 0 ? 1 : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = readOnce(input, input.size() + 1);
  const Outcome pieces = readOnce(input, chunk);
  require(whole.ok == pieces.ok && whole.error == pieces.error, "answer depends on the pieces",
          input);
  if (whole.ok) {
    require(whole.status >= 0 && whole.status <= 999, "status out of range", input);
    require(whole.status == pieces.status && whole.fields == pieces.fields &&
                whole.headBytes == pieces.headBytes,
            "head depends on the pieces", input);
    require(input.substr(0, 5) == "HTTP/", "accepted a head without HTTP/", input);
  }
  return 0;
}
