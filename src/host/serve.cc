#include "host/serve.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "wire/frame.h"

namespace tarvix {

namespace {

// Worker threads started on demand, at most kMaxThreads, kept until the loop
// ends. A task goes to a thread that is waiting for work, or to a thread
// started for it; so a task never waits behind another task, as long as the
// caller holds one in-flight slot per task that has not finished its
// operation. Threads without work sleep on a condition variable: an idle host
// uses no CPU.
class WorkerPool {
 public:
  // A worker gives its slot back just before it writes its reply, so one
  // more thread than slots: a new task need not wait for that write.
  static constexpr size_t kMaxThreads = kInFlightSlots + 1;

  ~WorkerPool() { shutdown(); }

  // Runs `task` on a waiting thread or on a new one. Returns false, with the
  // task dropped, when neither is available.
  bool submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
    // Every queued task needs a waiting thread of its own: one that was woken
    // for an earlier task still counts as waiting until it has taken it.
    // When all kMaxThreads threads exist and none waits, one of them has
    // finished its task and takes this one next.
    if (waiting_ < queue_.size() && threads_.size() < kMaxThreads) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        queue_.pop_back();
        return false;
      }
      return true;  // The new thread finds the task queued.
    }
    lock.unlock();
    cv_.notify_one();
    return true;
  }

  // Runs what is queued, then ends and joins every thread.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty() && !stopping_) {
        ++waiting_;
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --waiting_;
      }
      if (queue_.empty()) return;  // Stopping and nothing left.
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // Guarded by mu_.
  std::vector<std::thread> threads_;         // Guarded by mu_; joined by shutdown.
  size_t waiting_ = 0;                       // Guarded by mu_: threads waiting for a task.
  bool stopping_ = false;                    // Guarded by mu_.
};

Reply busyReply(const std::string& id) {
  Reply r;
  r.ID = id;
  r.Gap = std::string(kGapCapacity);
  r.Message = std::string(kBusyMessage);
  return r;
}

}  // namespace

Status serve(const RequestContext& ctx, platform::ByteReader& in, platform::ByteWriter& out,
             const Handler& handler) {
  const RequestContext loopCtx = ctx.withCancel();
  BufferedWriter writer(out, 4096);
  BufferedReader reader(in);
  std::mutex writeMu;
  // In-flight slots taken. A worker gives its slot back under the write
  // lock, just before its reply goes out: the caller may send its next
  // request the moment it reads a reply, and that request must find the slot
  // free. The worker group is the pool: shutting it down waits for every
  // worker.
  std::atomic<size_t> slotsTaken{0};

  const auto writeReply = [&](const Reply& reply, bool freeSlot) {
    std::lock_guard<std::mutex> lock(writeMu);
    if (freeSlot) slotsTaken.fetch_sub(1);
    if (!writeFrame(writer, reply).ok()) loopCtx.cancel();
  };
  const auto takeSlot = [&] {
    size_t taken = slotsTaken.load();
    while (taken < kInFlightSlots) {
      if (slotsTaken.compare_exchange_weak(taken, taken + 1)) return true;
    }
    return false;
  };

  Status result;
  WorkerPool pool;
  std::string body;
  for (;;) {
    if (loopCtx.done()) {
      result = Status::error(std::string(kContextCanceled));
      break;
    }
    auto frame = readFrame(reader, body);
    if (!frame.ok()) {
      result = frame.status();
      break;
    }
    if (*frame == FrameResult::kEnd) break;

    auto request = std::make_shared<Request>();
    if (!decodeRequestStrict(body, *request).ok() || request->Version != 2 ||
        !isUuidText(request->ID)) {
      result = Status::error(std::string(kInvalidRequest));
      break;
    }

    request->Accepted = std::chrono::steady_clock::now();
    if (takeSlot()) {
      const bool started = pool.submit([&, request] {
        Reply reply;
        try {
          reply = handler(loopCtx, *request);
        } catch (...) {
          // An operation that throws still answers: a failure reply.
          reply = Reply();
          reply.ID = request->ID;
        }
        writeReply(reply, /*freeSlot=*/true);
      });
      if (started) continue;
      slotsTaken.fetch_sub(1);
    }
    writeReply(busyReply(request->ID), /*freeSlot=*/false);
  }
  loopCtx.cancel();
  pool.shutdown();  // Every worker has written its reply when this returns.
  return result;
}

}  // namespace tarvix
