#include "wire/frame.h"

#include <cstring>

#include "wire/frame_length.h"

namespace tarvix {

StatusOr<size_t> BufferedReader::read(char* out, size_t n) {
  if (begin_ == end_) {
    if (n >= capacity_) return in_.read(out, n);
    auto got = in_.read(buf_.get(), capacity_);
    if (!got.ok()) return got;
    begin_ = 0;
    end_ = *got;
    if (end_ == 0) return size_t{0};
  }
  const size_t take = std::min(n, end_ - begin_);
  std::memcpy(out, buf_.get() + begin_, take);
  begin_ += take;
  return take;
}

Status BufferedWriter::write(std::string_view data) {
  if (!err_.ok()) return err_;
  if (buf_.size() + data.size() <= capacity_) {
    buf_.append(data);
    return Status();
  }
  Status flushed = flush();
  if (!flushed.ok()) return flushed;
  if (data.size() >= capacity_) {
    err_ = out_.write(data);
    return err_;
  }
  buf_.append(data);
  return Status();
}

Status BufferedWriter::flush() {
  if (!err_.ok()) return err_;
  if (buf_.empty()) return Status();
  err_ = out_.write(buf_);
  buf_.clear();
  return err_;
}

namespace {

// Fills out[0..n) from the reader. Returns the number of bytes read before
// the end of input (n when complete).
StatusOr<size_t> readFull(BufferedReader& in, char* out, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = in.read(out + have, n - have);
    if (!got.ok()) return got;
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

}  // namespace

StatusOr<FrameResult> readFrame(BufferedReader& in, std::string& body) {
  char header[kFrameLengthSize];
  auto got = readFull(in, header, kFrameLengthSize);
  if (!got.ok()) return got.status();
  if (*got == 0) return FrameResult::kEnd;
  if (*got < kFrameLengthSize) return Status::error(std::string(kUnexpectedEOF));
  const uint32_t length = decodeFrameLength(header);
  if (length == 0 || length > kMaxFrameBody) {
    return Status::error(std::string(kInvalidMessageSize));
  }
  body.resize(length);
  got = readFull(in, body.data(), length);
  if (!got.ok()) return got.status();
  if (*got == 0) return FrameResult::kEnd;
  if (*got < length) return Status::error(std::string(kUnexpectedEOF));
  return FrameResult::kBody;
}

Status writeFrame(BufferedWriter& out, const Reply& reply) {
  std::string body = encodeReply(reply);
  if (body.size() > kMaxFrameBody) {
    Reply replacement;
    replacement.ID = reply.ID;
    replacement.Gap = std::string(kGapCapacity);
    replacement.Message = std::string(kTooLargeMessage);
    body = encodeReply(replacement);
  }
  char header[kFrameLengthSize];
  encodeFrameLength(static_cast<uint32_t>(body.size()), header);
  Status s = out.write(std::string_view(header, kFrameLengthSize));
  if (s.ok()) s = out.write(body);
  if (s.ok()) s = out.flush();
  return s;
}

}  // namespace tarvix
