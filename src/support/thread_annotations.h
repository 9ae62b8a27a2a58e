// Lock annotations that Clang checks (-Wthread-safety) and other compilers
// ignore, and the small mutex types they can see: what guards which state is
// written next to the state, and a Clang build reports an access made
// without the guard.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QN_THREAD_ANNOTATION(x)
#endif

#define QN_CAPABILITY(name) QN_THREAD_ANNOTATION(capability(name))
#define QN_SCOPED_CAPABILITY QN_THREAD_ANNOTATION(scoped_lockable)
#define QN_GUARDED_BY(x) QN_THREAD_ANNOTATION(guarded_by(x))
#define QN_REQUIRES(...) QN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QN_ACQUIRE(...) QN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QN_RELEASE(...) QN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QN_EXCLUDES(...) QN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QN_NO_THREAD_SAFETY_ANALYSIS QN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qn {

// std::mutex with annotations.
class QN_CAPABILITY("mutex") Mutex {
 public:
  void lock() QN_ACQUIRE() { mu_.lock(); }
  void unlock() QN_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the rest of the scope.
class QN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable waited on with a held Mutex; the Mutex is held again
// when wait() returns. Callers loop on their condition themselves, so the
// analysis sees every guarded read under the lock.
class CondVar {
 public:
  void wait(Mutex& mu) QN_REQUIRES(mu) { cv_.wait(mu); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace qn
