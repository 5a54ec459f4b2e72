// Lock annotations for clang's -Wthread-safety, and the annotated mutex that
// the modules use for shared state. Under g++ the annotations are empty and
// Mutex is a plain std::mutex; scripts/lint compiles src/ with clang so that
// the compiler checks every GUARDED_BY below.
//
// Threads: any. Shares no state of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define DUNECRAWL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DUNECRAWL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DUNECRAWL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DUNECRAWL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DUNECRAWL_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) DUNECRAWL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DUNECRAWL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DUNECRAWL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DUNECRAWL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DUNECRAWL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// libstdc++'s std::mutex carries no annotations, so the analysis cannot see
// it being taken; this wrapper can be seen.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Waits for the mutex until it is taken, or gives up once `give_up` is
  // set: for a thread that must not wait on a mutex taken for good.
  // Its holders hold it for microseconds, except the one that takes it for
  // good: a millisecond between tries costs nothing that matters.
  bool lock_unless(const std::atomic<bool>& give_up) TRY_ACQUIRE(true) {
    while (!give_up.load()) {
      if (mutex_.try_lock()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a mutex the caller holds.
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};
