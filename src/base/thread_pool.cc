#include "base/thread_pool.h"

#include <pthread.h>

#include <utility>

namespace tarvix {

// Threads are started with the pool as their only argument, not through
// std::thread, whose new thread frees the state it was handed: the first
// free or allocation on a thread sets up the allocator's memory for it, a
// cost a thread that never allocates (one that only waits for the end of
// the input) then does not pay on its way out.
struct ThreadPool::Thread {
  pthread_t handle;
};

void* ThreadPool::threadMain(void* pool) {
  ThreadPool& self = *static_cast<ThreadPool*>(pool);
  MutexLock lock(self.mu_);
  self.loop();
  return nullptr;
}

ThreadPool::ThreadPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(maxThreads), maxQueued_(maxQueued) {
  threads_.reserve(maxThreads);  // No allocation when a thread starts.
}

ThreadPool::~ThreadPool() {
  close();
  join();
}

bool ThreadPool::post(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
      // Below the cap every queued task has a thread of its own, so this
      // one needs exactly one more.
      Thread thread;
      if (pthread_create(&thread.handle, nullptr, &ThreadPool::threadMain, this) != 0) {
        queue_.pop_back();
        return false;
      }
      threads_.push_back(thread);
      ++idle_;
      started_.notifyAll();
    } else if (queue_.size() > idle_ && queue_.size() - idle_ > maxQueued_) {
      // At the cap: tasks beyond the free threads wait for a busy one.
      queue_.pop_back();
      return false;
    }
  }
  wake_.notifyOne();
  return true;
}

void ThreadPool::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  wake_.notifyAll();
  started_.notifyAll();
}

void ThreadPool::join() {
  // Threads start only before the pool is closed and end only after it, so
  // each join waits for the close too, and once one has returned no thread
  // can be added: one wake-up per thread, none for the close itself.
  for (size_t next = 0;; ++next) {
    Thread thread;
    {
      MutexLock lock(mu_);
      while (!closed_ && next >= threads_.size()) started_.wait(mu_);
      if (next == threads_.size()) {
        threads_.clear();
        return;
      }
      thread = threads_[next];
    }
    pthread_join(thread.handle, nullptr);
  }
}

size_t ThreadPool::threads() const {
  MutexLock lock(mu_);
  return threads_.size();
}

// Runs tasks until the pool is closed and nothing is queued. The thread
// counts as idle on entry and on return.
void ThreadPool::loop() {
  for (;;) {
    while (!closed_ && queue_.empty()) wake_.wait(mu_);
    if (queue_.empty()) return;  // Closed, and nothing left to run.
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    mu_.unlock();
    task();
    task = nullptr;  // What the task owns goes before the thread waits again.
    mu_.lock();
    ++idle_;
  }
}

}  // namespace tarvix
