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
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

bool ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  wake_.notify_one();
  return true;
}

size_t ThreadPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

void ThreadPool::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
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
