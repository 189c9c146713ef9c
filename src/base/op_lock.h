// A shared/exclusive lock for operations on one resource (a hand, a bus)
// whose holds are long-lived and may end on another thread.
//
// std::shared_mutex does not fit these holds: unlocking on a thread other
// than the one that locked is undefined behaviour, and glibc lets a steady
// stream of short shared holds starve a waiting exclusive one. OpLock is a
// mutex, a condition variable and two counters:
//
//   - any thread may end a hold (a device lease taken by a request and
//     released by the playback task it started, for example);
//   - a waiting exclusive holder is preferred: once one waits, new shared
//     holds wait behind it, so a re-identification is not starved by a page
//     that polls state;
//   - every wait is bounded by a context (its deadline or its
//     cancellation); a wait that ends unsatisfied takes nothing.
//
// The capability annotations let clang check scoped uses; holds handed to
// another thread (leases) go through the *Unchecked entry points.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") OpLock {
 public:
  OpLock();
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;

  // Waits until the hold is granted (true) or ctx is done (false, nothing
  // held). A null ctx waits without limit.
  bool Lock(const ContextPtr& ctx) TRY_ACQUIRE(true);
  bool LockShared(const ContextPtr& ctx) TRY_ACQUIRE_SHARED(true);
  // The same, waiting at most limit (and no longer than ctx allows). The
  // context that bounds the wait is made only when the lock is not free at
  // once: most holds are taken without waiting.
  bool Lock(const ContextPtr& ctx, Duration limit) TRY_ACQUIRE(true);
  bool LockShared(const ContextPtr& ctx, Duration limit) TRY_ACQUIRE_SHARED(true);
  // Without waiting.
  bool TryLock() TRY_ACQUIRE(true);
  bool TryLockShared() TRY_ACQUIRE_SHARED(true);
  void Unlock() RELEASE();
  void UnlockShared() RELEASE_SHARED();

  // The same, for holds that leave the scope (or the thread) that took
  // them; the analysis does not follow those.
  bool LockSharedUnchecked(const ContextPtr& ctx) NO_THREAD_SAFETY_ANALYSIS { return LockShared(ctx); }
  bool LockSharedUnchecked(const ContextPtr& ctx, Duration limit) NO_THREAD_SAFETY_ANALYSIS {
    return LockShared(ctx, limit);
  }
  void UnlockSharedUnchecked() NO_THREAD_SAFETY_ANALYSIS { UnlockShared(); }
  bool LockUnchecked(const ContextPtr& ctx) NO_THREAD_SAFETY_ANALYSIS { return Lock(ctx); }
  void UnlockUnchecked() NO_THREAD_SAFETY_ANALYSIS { Unlock(); }

  // For tests and diagnostics: shared holders now, exclusive holder now,
  // exclusive holders waiting now.
  int SharedHolders() const;
  bool HeldExclusive() const;
  int WaitingExclusive() const;

 private:
  // Shared with context callbacks, which may still run after a wait has
  // returned and even after the lock is gone.
  //
  // Exclusive and shared waiters sleep on separate condition variables, so
  // the end of an exclusive hold wakes one exclusive waiter (all of them
  // would wake only for all but one to sleep again: hands driven by several
  // clients at once pass their slot on this way at every command).
  struct State {
    std::mutex mu;
    std::condition_variable readersCv;
    std::condition_variable writersCv;
    int readers = 0;         // guarded by mu
    bool writer = false;     // guarded by mu
    int writersWaiting = 0;  // guarded by mu
    int readersWaiting = 0;  // guarded by mu

    // Who may go now that the lock became free or an exclusive waiter left
    // (decided with mu held); woken after mu is let go, so that the woken
    // thread does not run straight into the held mutex.
    enum class Next { kNobody, kOneWriter, kReaders };
    Next next() const;
    void wake(Next n);
  };
  // Waits until granted, ctx is done or until passes.
  bool wait(const ContextPtr& ctx, bool exclusive, Clock::time_point until = Clock::time_point::max());

  const std::shared_ptr<State> st_;
};

// Holds an OpLock exclusively for a scope when the bounded wait succeeds;
// test with held() before using what it guards.
class SCOPED_CAPABILITY OpLockHold {
 public:
  OpLockHold(OpLock& l, const ContextPtr& ctx) ACQUIRE(l) : l_(l), held_(l.Lock(ctx)) {}
  OpLockHold(OpLock& l, const ContextPtr& ctx, Duration limit) ACQUIRE(l) : l_(l), held_(l.Lock(ctx, limit)) {}
  ~OpLockHold() RELEASE() {
    if (held_) l_.Unlock();
  }
  OpLockHold(const OpLockHold&) = delete;
  OpLockHold& operator=(const OpLockHold&) = delete;
  bool held() const { return held_; }

 private:
  OpLock& l_;
  bool held_;
};

// The same for a shared hold.
class SCOPED_CAPABILITY OpLockSharedHold {
 public:
  OpLockSharedHold(OpLock& l, const ContextPtr& ctx) ACQUIRE_SHARED(l) : l_(l), held_(l.LockShared(ctx)) {}
  OpLockSharedHold(OpLock& l, const ContextPtr& ctx, Duration limit) ACQUIRE_SHARED(l)
      : l_(l), held_(l.LockShared(ctx, limit)) {}
  ~OpLockSharedHold() RELEASE() {
    if (held_) l_.UnlockShared();
  }
  OpLockSharedHold(const OpLockSharedHold&) = delete;
  OpLockSharedHold& operator=(const OpLockSharedHold&) = delete;
  bool held() const { return held_; }

 private:
  OpLock& l_;
  bool held_;
};

}  // namespace base
