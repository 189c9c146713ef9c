// A lock that callers take turns with for a short call: one holder at a
// time, released by the thread that took it, and a wait bounded both by a
// limit and by a context.
//
// It is a mutex underneath, so passing the turn to the next waiter costs
// what a contended mutex costs; OpLock's condition variables cost about
// twice as much when several threads queue for one resource (measured with
// eight clients driving one hand). Use OpLock for holds that last, that are
// shared, or that end on another thread; TurnLock where the hold is one
// call on the taking thread.
//
// A context that ends while the wait goes on is noticed within kTurnSlice.
#pragma once

#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace base {

inline constexpr Duration kTurnSlice = std::chrono::milliseconds(10);

class CAPABILITY("mutex") TurnLock {
 public:
  TurnLock() = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  // True once held; false when limit passed or ctx ended first (a null ctx
  // waits for the limit only).
  bool Lock(const ContextPtr& ctx, Duration limit) TRY_ACQUIRE(true);
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::timed_mutex mu_;
};

// Holds a TurnLock for a scope when the bounded wait succeeds; test held()
// before using what it guards.
class SCOPED_CAPABILITY TurnHold {
 public:
  TurnHold(TurnLock& l, const ContextPtr& ctx, Duration limit) ACQUIRE(l) : l_(l), held_(l.Lock(ctx, limit)) {}
  ~TurnHold() RELEASE() {
    if (held_) l_.Unlock();
  }
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;
  bool held() const { return held_; }

 private:
  TurnLock& l_;
  bool held_;
};

}  // namespace base
