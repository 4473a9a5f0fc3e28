#include "probe/http_head.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvix::probe {
namespace {

// A connection that delivers a fixed text in pieces of `chunk` bytes, then
// the end of the stream, and counts what was taken from it.
class TextConn : public platform::Conn {
 public:
  TextConn(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  StatusOr<size_t> read(char* buf, size_t n) override {
    const size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  Status write(std::string_view) override { return Status::error("read only"); }
  Status setDeadline(std::optional<Clock::time_point>) override { return Status(); }
  size_t taken() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct Case {
  std::string input;
  int status;         // 0 when the head is refused
  std::string error;  // the refusal's text
  size_t fields = 0;
  std::string rest;  // bytes left in the buffer after the head
};

TEST(HeadReader, AcceptsWellFormedHeadsAndRefusesTheRestInAnyPieces) {
  const std::string big(16384 - 19, 'a');  // "HTTP/1.1 200 OK\r\n" + "\r\n" = 19 bytes
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "", 0, ""},
      {"HTTP/1.0 200\r\n\r\n", 200, "", 0, ""},
      {"HTTP/1.1 200 OK\nVia: 1.1 proxy\n\nEARLY", 200, "", 1, "EARLY"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"x\"\r\nContent-Length: 5\r\n\r\nabcde",
       407, "", 2, "abcde"},
      {"HTTP/1.1 204 No Content\r\nX-Empty:\r\n\r\n", 204, "", 1, ""},
      {"HTTP/1.1 200 caf\xc3\xa9\tok\r\n\r\n", 200, "", 0, ""},
      {"HTTP/2 200 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"HTTP/1.1 20 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"HTTP/1.1  200 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"http/1.1 200 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"HTTP/1.1 200OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"HTTP/1.x 200 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"HTTP/1.1 2a0 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"ICY 200 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", 0, "malformed HTTP status line", 0, ""},
      {std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), 0, "malformed HTTP status line", 0, ""},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", 0, "malformed HTTP header line", 0, ""},
      {"HTTP/1.1 200 OK\r\nVia: a\r\n folded\r\n\r\n", 0, "malformed HTTP header line", 0, ""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 0, "malformed HTTP header line", 0, ""},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", 0, "malformed HTTP header line", 0, ""},
      {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 28), 0, "malformed HTTP header line", 0,
       ""},
      {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", 0, "malformed HTTP header line", 0, ""},
      {"", 0, "unexpected end of HTTP response head", 0, ""},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n", 0, "unexpected end of HTTP response head", 0, ""},
      // Exactly the limit, then one byte over it.
      {"HTTP/1.1 200 OK\r\n" + big.substr(0, big.size() - 5) + ": x\r\n\r\n", 200, "", 1, ""},
      {"HTTP/1.1 200 OK\r\n" + big.substr(0, big.size() - 4) + ": x\r\n\r\n", 0,
       "HTTP response head too large", 0, ""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 0,
       "HTTP response head too large", 0, ""},
  };
  for (const Case& c : cases) {
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
      TextConn conn(c.input, chunk);
      HeadReader reader(conn, 4096, 16384);
      StatusOr<ResponseHead> head = reader.readHead();
      const std::string label = c.input.substr(0, 40) + " chunk " + std::to_string(chunk);
      EXPECT_LE(conn.taken(), 16384u) << label;
      if (c.status == 0) {
        ASSERT_FALSE(head.ok()) << label;
        EXPECT_EQ(head.status().message(), c.error) << label;
        continue;
      }
      ASSERT_TRUE(head.ok()) << label << ": " << head.status().message();
      EXPECT_EQ(head->status, c.status) << label;
      EXPECT_EQ(head->fields.size(), c.fields) << label;
      std::string rest(reader.buffered(), '\0');
      reader.takeBuffered(rest.data(), rest.size());
      // Bytes after the head arrive with it only when they share a read.
      if (chunk == 100000) {
        EXPECT_EQ(rest, c.rest) << label;
      }
      EXPECT_TRUE(c.rest.compare(0, rest.size(), rest) == 0) << label;
    }
  }
}

TEST(HeadReader, FieldsKeepTheirNamesAndTrimmedValues) {
  TextConn conn("HTTP/1.1 407 Auth\r\nProxy-Authenticate:  Basic realm=\"p\" \t\r\n\r\n", 5);
  HeadReader reader(conn, 4096, 16384);
  StatusOr<ResponseHead> head = reader.readHead();
  ASSERT_TRUE(head.ok()) << head.status().message();
  EXPECT_EQ(head->reason, "Auth");
  ASSERT_EQ(head->fields.size(), 1u);
  EXPECT_EQ(head->fields[0].first, "Proxy-Authenticate");
  EXPECT_EQ(head->fields[0].second, "Basic realm=\"p\"");
}

}  // namespace
}  // namespace tarvix::probe
