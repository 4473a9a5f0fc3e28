#include "base/thread_pool.h"

#include <system_error>
#include <utility>

namespace tarvix {

ThreadPool::ThreadPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(maxThreads), maxQueued_(maxQueued) {
  threads_.reserve(maxThreads);  // No allocation when a thread starts.
}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notifyAll();
  for (std::thread& t : threads) t.join();
}

bool ThreadPool::post(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    while (idle_ < queue_.size() && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;  // A started thread takes it later, or nobody does (below).
      }
      ++idle_;
    }
    // Tasks beyond the free threads wait for a busy one.
    const size_t waiting = queue_.size() > idle_ ? queue_.size() - idle_ : 0;
    if (threads_.empty() || waiting > maxQueued_) {
      queue_.pop_back();
      return false;
    }
  }
  wake_.notifyOne();
  return true;
}

size_t ThreadPool::threads() const {
  MutexLock lock(mu_);
  return threads_.size();
}

void ThreadPool::loop() {
  UniqueLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.wait(mu_);
    if (queue_.empty()) return;  // Stopping, and nothing left to run.
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // What the task owns goes before the thread waits again.
    lock.lock();
    ++idle_;
  }
}

}  // namespace tarvix
