// Mutex, the locks that hold it, and CondVar: std::mutex and
// std::condition_variable carrying clang's thread-safety attributes, so that
// clang's -Wthread-safety checks at compile time that a field declared
// GUARDED_BY(mu_) is only touched with mu_ held, and that a function declared
// REQUIRES(mu_) is only called so. Other compilers see the same types with
// the attributes left out.
//
// Waiting: CondVar::wait takes the Mutex itself (held by a MutexLock or a
// UniqueLock), so the condition is tested by the caller in a loop where the
// analysis knows the mutex is held:
//
//   MutexLock lock(mu_);
//   while (queue_.empty()) cv_.wait(mu_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARVIX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARVIX_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks (Mutex).
#define CAPABILITY(name) TARVIX_THREAD_ATTRIBUTE(capability(name))
// A type that takes a lock when constructed and releases it when destroyed.
#define SCOPED_CAPABILITY TARVIX_THREAD_ATTRIBUTE(scoped_lockable)
// A field read and written only with the named mutex held.
#define GUARDED_BY(mu) TARVIX_THREAD_ATTRIBUTE(guarded_by(mu))
// A pointer field whose target is read and written only with the mutex held.
#define PT_GUARDED_BY(mu) TARVIX_THREAD_ATTRIBUTE(pt_guarded_by(mu))
// A function the caller calls with the mutexes held.
#define REQUIRES(...) TARVIX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function the caller must not call with the mutexes held (it takes them).
#define EXCLUDES(...) TARVIX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that returns with the mutexes held / released.
#define ACQUIRE(...) TARVIX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVIX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function that takes the mutex when it returns `result`.
#define TRY_ACQUIRE(...) TARVIX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function that returns a reference to the named mutex.
#define RETURN_CAPABILITY(mu) TARVIX_THREAD_ATTRIBUTE(lock_returned(mu))
// Turns the analysis off for one function: for code it cannot follow, with a
// comment saying why the access is safe.
#define NO_THREAD_SAFETY_ANALYSIS TARVIX_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tarvix {

// A non-recursive mutex (std::mutex). Usually held through MutexLock or
// UniqueLock rather than by calling lock() and unlock() directly.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex from construction, and can release it for a while and take
// it again (unlock(), lock()); releases it on destruction if held then.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex (std::condition_variable). Every wait may
// also end without a notification, so callers test their condition in a
// loop. Safe for concurrent use.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, waits for a notification, and takes `mu` again before
  // returning.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // Still held: the caller's lock releases it.
  }

  // As wait(), until `deadline` at the latest. Returns false when the
  // deadline passed first.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  // As wait(), for `timeout` at the most. Returns false when it passed first.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_for(lock, timeout);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tarvix
