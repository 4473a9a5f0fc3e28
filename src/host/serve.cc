#include "host/serve.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/uuid.h"
#include "wire/frame.h"

namespace tarvix {

namespace {

Reply busyReply(const std::string& id) {
  Reply r;
  r.ID = id;
  r.Gap = std::string(kGapCapacity);
  r.Message = std::string(kBusyMessage);
  return r;
}

// One serving loop and its threads.
//
// The loop's reading role passes between threads: the thread that holds it
// reads the next frame. When that frame is a request that takes a slot and no
// more input waits in the buffer, the thread hands the role to an idle thread
// (or one it starts) and runs the request itself: the request starts on the
// thread that read it, without waiting for another thread to wake, while the
// other thread reads on. When more input waits (a burst), the request goes to
// an idle or new thread instead and the holder reads on. So the loop never
// waits for an operation, and a request never waits behind another, as long
// as a slot is held per request that has not finished its operation. Threads
// without work sleep on a condition variable: an idle host uses no CPU.
// Threads are started on demand, kept until the loop ends, and joined by the
// calling thread, which takes part like any other.
class Loop {
 public:
  Loop(const RequestContext& ctx, platform::ByteReader& in, platform::ByteWriter& out,
       const Handler& handler)
      : loopCtx_(ctx.withCancel()), writer_(out, 4096), reader_(in), handler_(handler) {}

  Status run() {
    participate();
    // Nothing is queued and nobody reads; the others end after their work.
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    MutexLock lock(mu_);
    return result_;
  }

 private:
  // A worker gives its slot back just before it writes its reply, and one
  // more thread may read: threads beside the caller's.
  static constexpr size_t kMaxThreads = kInFlightSlots + 1;

  using RequestPtr = std::shared_ptr<Request>;

  void participate() EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        RequestPtr request = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        execute(*request);
        lock.lock();
        continue;
      }
      if (!stopping_ && !reading_) {
        read();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      cv_.wait(mu_);
      --idle_;
    }
  }

  // Takes the reading role and reads until a request runs here or the loop
  // stops. Requests read while more input is buffered (a burst) are queued
  // for other threads and the role is kept; the last one runs on this thread
  // once the role is handed on.
  void read() REQUIRES(mu_) {
    reading_ = true;
    for (;;) {
      mu_.unlock();
      RequestPtr request = readRequest();
      mu_.lock();
      if (stopping_) break;
      if (request == nullptr) continue;  // Answered busy.
      if (reader_.buffered()) {
        queue_.push_back(std::move(request));
        if (!enoughThreads()) refuse(queue_.back(), /*fromQueue=*/true);
        continue;
      }
      reading_ = false;
      if (!enoughThreads()) {
        reading_ = true;
        refuse(request, /*fromQueue=*/false);
        continue;
      }
      mu_.unlock();
      execute(*request);
      mu_.lock();
      return;
    }
    reading_ = false;
  }

  // Makes sure that the queue and the reading role each have a thread coming
  // for them: wakes an idle one, or starts one. An idle thread that was woken
  // for earlier work still counts as idle until it wakes, so it is counted
  // against that work. False when no thread can be started.
  bool enoughThreads() REQUIRES(mu_) {
    const size_t demand = queue_.size() + (stopping_ || reading_ ? 0 : 1);
    if (idle_ >= demand) {
      cv_.notifyOne();
      return true;
    }
    if (threads_.size() >= kMaxThreads) {
      // Every slot but the ones in use is being given back by a thread that
      // takes this work next.
      cv_.notifyOne();
      return true;
    }
    try {
      threads_.emplace_back([this] { participate(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Answers busy for a request that could not be handed on, and gives its
  // slot back.
  void refuse(RequestPtr request, bool fromQueue) REQUIRES(mu_) {
    if (fromQueue) queue_.pop_back();
    mu_.unlock();
    slotsTaken_.fetch_sub(1);
    writeReply(busyReply(request->ID), /*freeSlot=*/false);
    mu_.lock();
  }

  // Reads the next request that took a slot. Null when the loop stops (then
  // stopping_ is set and the loop's context cancelled) or when the request
  // was answered busy. The end of input ends the loop cleanly; a frame read
  // after the loop's context ended (a reply could not be written) stops it.
  RequestPtr readRequest() EXCLUDES(mu_) {
    Status stop;
    auto frame = readFrame(reader_, body_);
    if (!frame.ok()) {
      stop = frame.status();
    } else if (*frame == FrameResult::kBody) {
      auto request = std::make_shared<Request>();
      if (loopCtx_.done()) {
        stop = Status::error(std::string(kContextCanceled));
      } else if (!decodeRequestStrict(body_, *request).ok() || request->Version != 2 ||
                 !isUuidText(request->ID)) {
        stop = Status::error(std::string(kInvalidRequest));
      } else {
        request->Accepted = std::chrono::steady_clock::now();
        if (takeSlot()) return request;
        writeReply(busyReply(request->ID), /*freeSlot=*/false);
        return nullptr;
      }
    }
    // Running requests give up their waits; each still writes its reply.
    loopCtx_.cancel();
    MutexLock lock(mu_);
    result_ = std::move(stop);
    stopping_ = true;
    cv_.notifyAll();
    return nullptr;
  }

  void execute(const Request& request) {
    Reply reply;
    try {
      reply = handler_(loopCtx_, request);
    } catch (...) {
      // An operation that throws still answers: a failure reply.
      reply = Reply();
      reply.ID = request.ID;
    }
    writeReply(reply, /*freeSlot=*/true);
  }

  // A worker gives its slot back under the write lock, just before its reply
  // goes out: the caller may send its next request the moment it reads a
  // reply, and that request must find the slot free.
  void writeReply(const Reply& reply, bool freeSlot) EXCLUDES(writeMu_) {
    MutexLock lock(writeMu_);
    if (freeSlot) slotsTaken_.fetch_sub(1);
    if (!writeFrame(writer_, reply).ok()) loopCtx_.cancel();
  }

  bool takeSlot() {
    size_t taken = slotsTaken_.load();
    while (taken < kInFlightSlots) {
      if (slotsTaken_.compare_exchange_weak(taken, taken + 1)) return true;
    }
    return false;
  }

  const RequestContext loopCtx_;
  Mutex writeMu_;
  BufferedWriter writer_ GUARDED_BY(writeMu_);
  BufferedReader reader_;  // Used by the thread that holds the reading role.
  std::string body_;       // Likewise.
  const Handler& handler_;
  std::atomic<size_t> slotsTaken_{0};

  Mutex mu_;
  CondVar cv_;
  bool reading_ GUARDED_BY(mu_) = false;              // A thread holds the reading role.
  bool stopping_ GUARDED_BY(mu_) = false;             // The loop has ended.
  Status result_ GUARDED_BY(mu_);                     // How the loop ended; run() returns it.
  std::deque<RequestPtr> queue_ GUARDED_BY(mu_);      // Requests handed to other threads.
  size_t idle_ GUARDED_BY(mu_) = 0;                   // Threads waiting for work.
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // Joined by run().
};

}  // namespace

Status serve(const RequestContext& ctx, platform::ByteReader& in, platform::ByteWriter& out,
             const Handler& handler) {
  Loop loop(ctx, in, out, handler);
  return loop.run();
}

}  // namespace tarvix
