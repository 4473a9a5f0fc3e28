#include "wire/frame.h"

#include <gtest/gtest.h>

#include "test_streams.h"
#include "wire/frame_length.h"

namespace tarvix {
namespace {

using testing::StringReader;
using testing::StringWriter;

TEST(ReadFrame, Outcomes) {
  struct Case {
    const char* name;
    std::string input;
    std::string result;  // "body:<text>", "end" or an error text
  };
  const Case kCases[] = {
      {"empty input", "", "end"},
      {"whole frame", framed("{}"), "body:{}"},
      {"two header bytes", std::string("\x02\x00", 2), "unexpected EOF"},
      {"three header bytes", std::string("\x02\x00\x00", 3), "unexpected EOF"},
      {"header then end", frameLength(2), "end"},
      {"body cut short", frameLength(3) + "{}", "unexpected EOF"},
      {"length zero", frameLength(0), "invalid native message size"},
      {"length over limit", frameLength(819201) + "{}", "invalid native message size"},
      {"length 4 GiB", frameLength(0xFFFFFFFFu), "invalid native message size"},
      {"length at limit", frameLength(819200) + std::string(819200, ' '), "body"},
  };
  for (const Case& c : kCases) {
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      StringReader in(c.input, chunk);
      platform::ByteReader& raw = in;
      BufferedReader reader(raw);
      std::string body;
      auto got = readFrame(reader, body);
      std::string result;
      if (!got.ok()) {
        result = got.status().message();
      } else if (*got == FrameResult::kEnd) {
        result = "end";
      } else {
        result = body.size() > 100 ? "body" : "body:" + body;
      }
      EXPECT_EQ(result, c.result) << c.name << " chunk " << chunk;
    }
  }
}

TEST(ReadFrame, ReadFailurePassesThrough) {
  StringReader in(std::string("\x05\x00", 2));
  in.failAtEnd(Status::error("read /dev/stdin: input/output error"));
  BufferedReader reader(in);
  std::string body;
  auto got = readFrame(reader, body);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "read /dev/stdin: input/output error");
}

TEST(WriteFrame, ReplacesOversizeReplyAndFlushes) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Reply small;
  small.ID = id;
  const size_t base = encodeReply(small).size();
  // "message":"..." adds 13 bytes around the text.
  for (size_t target : {size_t{819200}, size_t{819201}}) {
    Reply r = small;
    r.Message = std::string(target - base - 13, 'x');
    ASSERT_EQ(encodeReply(r).size(), target);
    StringWriter out;
    BufferedWriter writer(out);
    ASSERT_TRUE(writeFrame(writer, r).ok());
    const std::string written = out.data();
    ASSERT_GE(written.size(), 4u);
    const std::string body = written.substr(4);
    EXPECT_EQ(written.substr(0, 4), frameLength(static_cast<uint32_t>(body.size())));
    if (target == 819200) {
      EXPECT_EQ(body, encodeReply(r));
    } else {
      EXPECT_EQ(
          body,
          std::string(R"({"version":2,"id":")") + id +
              R"(","ok":false,"gap":"native_capacity","message":"Certificate response exceeded the host limit"})");
    }
  }
}

TEST(BufferedWriter, KeepsFirstFailure) {
  StringWriter out;
  out.failAfter(1);
  BufferedWriter writer(out, 8);
  ASSERT_TRUE(writer.write("abc").ok());
  ASSERT_TRUE(writer.flush().ok());  // first write succeeds
  ASSERT_TRUE(writer.write("def").ok());
  Status failed = writer.flush();
  EXPECT_EQ(failed.message(), "broken pipe");
  const int writes = out.writes();
  EXPECT_EQ(writer.write("x").message(), "broken pipe");
  EXPECT_EQ(writer.flush().message(), "broken pipe");
  EXPECT_EQ(out.writes(), writes);  // nothing more reaches the output
  EXPECT_EQ(out.data(), "abc");
}

}  // namespace
}  // namespace tarvix
