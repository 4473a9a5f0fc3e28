// A bounded set of long-lived threads that run tasks handed to them through
// a queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tarvix {

// Threads started one at a time, when a task arrives and no started thread
// is free, up to `maxThreads` (a small number: room for that many is taken
// up front). A started thread runs tasks until the pool is destroyed, and
// pools that serve the whole process are never destroyed: no thread is
// started per task, and none ends while others start (on Windows, the
// threads runtime can lose or corrupt a new thread whose start races with
// the end of a thread detached after it had finished).
//
// A task that finds every thread busy waits in the queue for the first one
// to become free; at most `maxQueued` tasks wait so. A task that never
// returns keeps its thread for good: callers bound how many tasks they hand
// over (and so how many threads can be held) themselves. Tasks must not
// throw. Safe for concurrent use.
class ThreadPool {
 public:
  ThreadPool(size_t maxThreads, size_t maxQueued);
  // Runs what is queued, then ends and joins every thread. Blocks while a
  // task runs.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task` for a free thread, starting one when none is free and the
  // cap allows. Returns false, with the task dropped and not run, when
  // maxQueued tasks already wait for a busy thread, or when the pool has no
  // thread and none could be started.
  bool post(std::function<void()> task) EXCLUDES(mu_);

  // Threads started so far.
  size_t threads() const EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);

  const size_t maxThreads_;
  const size_t maxQueued_;
  mutable Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // Joined by the destructor.
  // Started threads not running a task (a woken thread counts until it has
  // taken its task, so each queued task has its own).
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvix
