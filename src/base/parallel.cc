#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvix {
namespace {

constexpr size_t kMaxPoolThreads = 7;

// One parallelFor call. A pool thread may take the task after the call has
// returned; it then finds every index taken and never touches fn.
class Task {
 public:
  Task(size_t n, const std::function<void(size_t)>& fn) : n_(n), fn_(fn) {}

  // Takes indices until none is left.
  void run() {
    for (size_t i; (i = next_.fetch_add(1)) < n_;) {
      fn_(i);
      std::lock_guard<std::mutex> lock(mu_);
      if (++finished_ == n_) done_.notify_all();
    }
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return finished_ == n_; });
  }

 private:
  const size_t n_;
  const std::function<void(size_t)>& fn_;  // Called only for an index below n_.
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable done_;
  size_t finished_ = 0;  // Guarded by mu_.
};

class Pool {
 public:
  // Queues `copies` references to the task, starting threads while fewer
  // are idle than tasks are queued.
  void post(const std::shared_ptr<Task>& task, size_t copies) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t k = 0; k < copies; ++k) queue_.push_back(task);
      while (idle_ < queue_.size() && threads_ < kMaxPoolThreads) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error&) {
          break;  // The caller does the work itself.
        }
        ++threads_;
        ++idle_;
      }
    }
    wake_.notify_all();
  }

  size_t threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::shared_ptr<Task> task = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      task->run();
      task.reset();
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> queue_;  // Guarded by mu_.
  size_t threads_ = 0;                       // Guarded by mu_.
  size_t idle_ = 0;                          // Guarded by mu_; started and not running a task.
};

Pool& pool() {
  static Pool* const p = new Pool();  // Never destroyed: its threads outlive main.
  return *p;
}

}  // namespace

void parallelFor(size_t n, size_t helpers, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  const auto task = std::make_shared<Task>(n, fn);
  helpers = std::min(helpers, n - 1);
  if (helpers > 0) pool().post(task, helpers);
  task->run();
  task->wait();
}

size_t parallelPoolThreads() { return pool().threads(); }

}  // namespace tarvix
