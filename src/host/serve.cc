#include "host/serve.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "base/mutex.h"
#include "base/thread_pool.h"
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

// One serving loop.
//
// The loop's reading role passes between threads: the thread that holds it
// reads the next frame. When that frame is a request that takes a slot and no
// more input waits in the buffer, the thread hands the role to another thread
// of the pool and runs the request itself: the request starts on the thread
// that read it, without waiting for another thread to wake, while the other
// thread reads on. When more input waits (a burst), the request goes to
// another thread instead and the holder reads on. So the loop never waits for
// an operation, and a request never waits behind another, as long as a slot
// is held per request that has not finished its operation. The calling
// thread reads first and runs the first request (or stops the loop), then
// joins the pool's threads, which end once the loop has stopped and nothing
// is left to run: it sleeps until then, and is woken only by their ends.
class Loop {
 public:
  Loop(const RequestContext& ctx, platform::ByteReader& in, platform::ByteWriter& out,
       const Handler& handler)
      : loopCtx_(ctx.withCancel()), writer_(out, 4096), reader_(in), handler_(handler) {}

  Status run() {
    read();
    threads_.join();
    return result_;
  }

 private:
  // Each slot's request, the reading role, and a thread that has given its
  // slot back just before writing its reply and takes the next work. At
  // this cap, work handed on waits for such a thread, so the queue never
  // holds more than a request per slot and the reading role.
  static constexpr size_t kMaxThreads = kInFlightSlots + 2;
  static constexpr size_t kMaxQueued = kInFlightSlots + 1;

  using RequestPtr = std::shared_ptr<Request>;

  // Holds the reading role and reads until a request runs here or the loop
  // stops. Requests read while more input is buffered (a burst) are handed
  // to other threads and the role is kept; the last one runs on this thread
  // once the role is handed on. A request that cannot be handed on, or
  // whose reading role cannot be, is answered busy.
  void read() {
    for (;;) {
      RequestPtr request = readRequest();
      if (stopped_) {
        threads_.close();
        return;
      }
      if (request == nullptr) continue;  // Answered busy.
      if (reader_.buffered()) {
        if (!threads_.post([this, request] { execute(*request); })) refuse(*request);
        continue;
      }
      if (!threads_.post([this] { read(); })) {
        refuse(*request);
        continue;
      }
      execute(*request);
      return;
    }
  }

  // Answers busy for a request that could not be handed on, and gives its
  // slot back.
  void refuse(const Request& request) {
    slotsTaken_.fetch_sub(1);
    writeReply(busyReply(request.ID), /*freeSlot=*/false);
  }

  // Reads the next request that took a slot. Null when the loop stops (then
  // stopped_ is set and the loop's context cancelled) or when the request
  // was answered busy. The end of input ends the loop cleanly; a frame read
  // after the loop's context ended (a reply could not be written) stops it.
  RequestPtr readRequest() {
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
        request->accepted = std::chrono::steady_clock::now();
        if (takeSlot()) return request;
        writeReply(busyReply(request->ID), /*freeSlot=*/false);
        return nullptr;
      }
    }
    // Running requests give up their waits; each still writes its reply.
    loopCtx_.cancel();
    result_ = std::move(stop);
    stopped_ = true;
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
  // The rest of the reading state is used by the thread that holds the
  // reading role; the pool orders one holder after the next.
  BufferedReader reader_;
  std::string body_;
  bool stopped_ = false;  // The loop has ended.
  Status result_;         // Read by run() after the joins.
  const Handler& handler_;
  std::atomic<size_t> slotsTaken_{0};
  ThreadPool threads_{kMaxThreads, kMaxQueued};
};

}  // namespace

Status serve(const RequestContext& ctx, platform::ByteReader& in, platform::ByteWriter& out,
             const Handler& handler) {
  Loop loop(ctx, in, out, handler);
  return loop.run();
}

}  // namespace tarvix
