#include "host/serve.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "host/frame.h"

namespace tarvix {

namespace {

// Worker threads started on demand, at most kInFlightSlots, kept until the
// loop ends. Tasks are queued; a free in-flight slot guarantees that a task
// is picked up as soon as a thread finishes its previous one.
class WorkerPool {
 public:
  ~WorkerPool() { shutdown(); }

  // Queues a task. Returns false when no thread exists or could be started.
  bool submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < kInFlightSlots) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
    lock.unlock();
    cv_.notify_one();
    return true;
  }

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
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // Stopping and nothing left.
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // Guarded by mu_.
  std::vector<std::thread> threads_;         // Guarded by mu_ in submit; joined by shutdown.
  size_t idle_ = 0;                          // Guarded by mu_.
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

  // Guarded by groupMu: the in-flight slots taken and the workers running.
  std::mutex groupMu;
  std::condition_variable groupCv;
  size_t slotsTaken = 0;
  size_t workers = 0;

  const auto writeReply = [&](const Reply& reply) {
    std::lock_guard<std::mutex> lock(writeMu);
    if (!writeFrame(writer, reply).ok()) loopCtx.cancel();
  };

  Status result;
  {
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

      bool slot = false;
      {
        std::lock_guard<std::mutex> lock(groupMu);
        if (slotsTaken < kInFlightSlots) {
          ++slotsTaken;
          ++workers;
          slot = true;
        }
      }
      if (slot) {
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
          std::lock_guard<std::mutex> lock(groupMu);
          --slotsTaken;
          --workers;
          groupCv.notify_all();
        });
        if (started) continue;
        std::lock_guard<std::mutex> lock(groupMu);
        --slotsTaken;
        --workers;
      }
      writeReply(busyReply(request->ID));
    }
    loopCtx.cancel();
    {
      std::unique_lock<std::mutex> lock(groupMu);
      groupCv.wait(lock, [&] { return workers == 0; });
    }
  }
  return result;
}

}  // namespace tarvix
