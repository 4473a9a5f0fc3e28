// A bounded set of threads that run tasks handed to them through a queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/mutex.h"

namespace tarvix {

// Threads started one at a time, when a task arrives and no thread is free,
// up to `maxThreads` (a small number: room for that many is taken up front).
// A started thread runs tasks until the pool is closed, and pools that serve
// the whole process are never closed: no thread is started per task, and
// none ends while others start (on Windows, the threads runtime can lose or
// corrupt a new thread whose start races with the end of a thread detached
// after it had finished). Threads are never detached: closing the pool ends
// them once nothing is queued, and join() or the destructor joins them.
//
// A task that arrives when every thread is busy and the cap is reached waits
// in the queue for the first one to become free; at most `maxQueued` tasks
// wait so. A task that never returns keeps its thread for good: callers bound
// how many tasks they hand over (and so how many threads can be held)
// themselves. Tasks must not throw. Safe for concurrent use; a task may post
// further tasks.
class ThreadPool {
 public:
  ThreadPool(size_t maxThreads, size_t maxQueued);
  // close(), then join().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task` for a free thread, starting one when none is free and the
  // cap allows. Returns false, with the task dropped and not run, when the
  // pool is closed, when a thread was needed below the cap and could not be
  // started, or when maxQueued tasks already wait for a busy thread.
  bool post(std::function<void()> task) EXCLUDES(mu_);

  // Refuses further tasks; what is queued still runs, and each thread ends
  // once nothing is left queued. Does not wait.
  void close() EXCLUDES(mu_);

  // Waits until the pool has been closed and every thread has ended. Blocks
  // while a task runs; called by one thread at a time, never from a task.
  void join() EXCLUDES(mu_);

  // Threads started so far (none once join() has returned).
  size_t threads() const EXCLUDES(mu_);

 private:
  struct Thread;  // A started thread's handle.

  static void* threadMain(void* pool);
  // Runs with mu_ held, and releases it only while a task runs.
  void loop() REQUIRES(mu_);

  const size_t maxThreads_;
  const size_t maxQueued_;
  mutable Mutex mu_;
  CondVar wake_;     // Tasks queued, or the pool closed.
  CondVar started_;  // A thread started, or the pool closed.
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<Thread> threads_ GUARDED_BY(mu_);  // Joined by join().
  // Started threads not running a task. A woken thread counts until it has
  // taken its task, so each queued task has its own.
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvix
