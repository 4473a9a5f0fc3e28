#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/thread_pool.h"

namespace tarvix {
namespace {

// Threads are kept rather than started per call: a thread start is costly
// on some platforms (under Wine about a megabyte of stack is cleared for
// each).
constexpr size_t kMaxPoolThreads = 7;

// One parallelFor call. A pool thread may take the task after the call has
// returned; it then finds every index taken and never touches fn.
class Task {
 public:
  Task(size_t n, const std::function<void(size_t)>& fn) : n_(n), fn_(fn) {}

  // Takes indices until none is left.
  void run() EXCLUDES(mu_) {
    for (size_t i; (i = next_.fetch_add(1)) < n_;) {
      fn_(i);
      MutexLock lock(mu_);
      if (++finished_ == n_) done_.notifyAll();
    }
  }

  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (finished_ != n_) done_.wait(mu_);
  }

 private:
  const size_t n_;
  const std::function<void(size_t)>& fn_;  // Called only for an index below n_.
  std::atomic<size_t> next_{0};
  Mutex mu_;
  CondVar done_;
  size_t finished_ GUARDED_BY(mu_) = 0;
};

// Pool threads never end, so that no call pays for a thread start twice and
// no thread ends while another starts. Never destroyed: its threads outlive
// main. The queue is not bounded: a queued task whose call has returned costs
// its thread one look at the task.
ThreadPool& pool() {
  static ThreadPool* const p = new ThreadPool(kMaxPoolThreads, SIZE_MAX);
  return *p;
}

}  // namespace

void parallelFor(size_t n, size_t helpers, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  const auto task = std::make_shared<Task>(n, fn);
  helpers = std::min(helpers, n - 1);
  // A task the pool refuses is done by the calling thread.
  for (size_t k = 0; k < helpers; ++k) pool().post([task] { task->run(); });
  task->run();
  task->wait();
}

size_t parallelPoolThreads() { return pool().threads(); }

}  // namespace tarvix
