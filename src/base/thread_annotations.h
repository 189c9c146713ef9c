// Clang thread-safety annotations and the annotated mutex types they need.
//
// clang's -Wthread-safety checks at compile time that members marked
// GUARDED_BY(mu) are only touched with mu held and that functions marked
// REQUIRES(mu) are only called with it held. libstdc++'s std::mutex carries
// no capability attributes, so locked state uses base::Mutex (a std::mutex
// with the attributes) and base::MutexLock / base::UniqueLock instead of
// std::lock_guard / std::unique_lock. With g++ the macros expand to nothing
// and the types cost exactly what the std ones cost.
//
// Condition variables: wait on std::condition_variable with
// UniqueLock::native(); a predicate lambda that reads guarded members is
// written `[&]() REQUIRES(mu_) { ... }` so the analysis knows it runs locked.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// std::mutex with capability attributes. Satisfies Lockable, so std
// algorithms that take any lockable (std::scoped_lock) still work.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  // Tells the analysis the caller holds the lock (for callbacks that the
  // analysis cannot follow). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The underlying mutex, for std::condition_variable waits.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for the enclosing scope (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for the enclosing scope and lends a std::unique_lock to
// condition-variable waits (which unlock and relock it inside the wait; the
// analysis treats the lock as held throughout, which is what the code
// after the wait may assume).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  // Not "= default": the analysis reads RELEASE from a written destructor.
  ~UniqueLock() RELEASE() {}  // NOLINT(modernize-use-equals-default)
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  // Temporarily gives the lock up (for a call that must run unlocked) and
  // takes it back.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base
