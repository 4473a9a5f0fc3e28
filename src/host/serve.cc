#include "host/serve.h"

#include <atomic>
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

// Takes a mutex, spinning briefly first: the locks here are held for a few
// microseconds, and putting the thread to sleep costs more than that.
void lockSpinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 4000; ++i) {
    if (lock.try_lock()) return;
  }
  lock.lock();
}

// Worker threads started on demand, at most kInFlightSlots, kept until the
// loop ends. Tasks are queued; a free in-flight slot guarantees that a task
// is picked up as soon as a thread finishes its previous one. An idle thread
// first polls the queue for a short while before it sleeps, so a busy
// connection rarely pays for a wake-up.
class WorkerPool {
 public:
  ~WorkerPool() { shutdown(); }

  // Queues a task. Returns false when no thread exists or could be started.
  bool submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    lockSpinning(lock);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    if (idle_ == 0 && threads_.size() < kInFlightSlots) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          queue_.pop_back();
          queued_.store(queue_.size(), std::memory_order_release);
          return false;
        }
      }
    }
    const bool wake = sleeping_ > 0;
    lock.unlock();
    if (wake) cv_.notify_one();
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
      ++idle_;
      if (queue_.empty() && !stopping_) {
        lock.unlock();
        for (int i = 0; i < 100000 && queued_.load(std::memory_order_acquire) == 0; ++i) {
        }
        lockSpinning(lock);
        ++sleeping_;
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --sleeping_;
      }
      --idle_;
      if (queue_.empty()) return;  // Stopping and nothing left.
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      task();
      lockSpinning(lock);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // Guarded by mu_.
  std::atomic<size_t> queued_{0};            // Size of queue_, readable without mu_.
  std::vector<std::thread> threads_;         // Guarded by mu_; joined by shutdown.
  size_t idle_ = 0;                          // Guarded by mu_.
  size_t sleeping_ = 0;                      // Guarded by mu_.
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
  // In-flight slots taken; a worker gives its slot back after its reply is
  // written. The worker group is the pool: shutting it down waits for every
  // worker.
  std::atomic<size_t> slotsTaken{0};

  const auto writeReply = [&](const Reply& reply) {
    std::unique_lock<std::mutex> lock(writeMu, std::defer_lock);
    lockSpinning(lock);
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
        writeReply(reply);
        slotsTaken.fetch_sub(1);
      });
      if (started) continue;
      slotsTaken.fetch_sub(1);
    }
    writeReply(busyReply(request->ID));
  }
  loopCtx.cancel();
  pool.shutdown();  // Every worker has written its reply when this returns.
  return result;
}

}  // namespace tarvix
