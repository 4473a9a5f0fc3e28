// In-memory byte streams for tests of the framing and serving loop.
#pragma once

#include <cstring>
#include <string>

#include "base/mutex.h"
#include "platform/streams.h"

namespace tarvix::testing {

// Serves fixed bytes, optionally in small pieces, then end of input or a
// failure.
class StringReader : public platform::ByteReader {
 public:
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  StatusOr<size_t> read(char* buf, size_t n) override {
    if (pos_ == data_.size() && !failure_.ok()) return failure_;
    const size_t take = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  void failAtEnd(Status s) { failure_ = std::move(s); }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  Status failure_;
};

// Collects written bytes; can fail after a number of writes.
class StringWriter : public platform::ByteWriter {
 public:
  Status write(std::string_view data) override {
    MutexLock lock(mu_);
    ++writes_;
    if (failAfter_ >= 0 && writes_ > failAfter_) return Status::error("broken pipe");
    data_.append(data);
    return Status();
  }
  std::string data() {
    MutexLock lock(mu_);
    return data_;
  }
  int writes() {
    MutexLock lock(mu_);
    return writes_;
  }
  void failAfter(int writes) { failAfter_ = writes; }

 private:
  Mutex mu_;
  std::string data_;
  int writes_ = 0;
  int failAfter_ = -1;
};

}  // namespace tarvix::testing

namespace tarvix::testing {

// A pipe whose reading end blocks until bytes arrive or the writing end is
// closed, so a test can feed the serving loop step by step.
class BlockingPipe : public platform::ByteReader {
 public:
  void push(std::string_view data) {
    MutexLock lock(mu_);
    data_.append(data);
    cv_.notifyAll();
  }
  void close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notifyAll();
  }
  StatusOr<size_t> read(char* buf, size_t n) override {
    MutexLock lock(mu_);
    while (!closed_ && data_.empty()) cv_.wait(mu_);
    const size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    data_.erase(0, take);
    return take;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::string data_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvix::testing
