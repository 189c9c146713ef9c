// Cancellation and deadlines, passed to every operation that waits on
// hardware or the network.
//
// A Context is done when its cancel function is called, when its deadline
// passes, or when its parent is done; Err() then tells which (ErrCanceled or
// ErrDeadlineExceeded, or the parent's reason). Contexts are shared between
// threads through ContextPtr; all members are thread-safe.
//
// A deadline is kept by a time source (base/time_source.h): the steady
// clock unless the context was made with another one; WaitFor and WaitUntil
// of a Context itself always count real time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
class TimeSource;
using TimeSourcePtr = std::shared_ptr<TimeSource>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Success until done; then the reason.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits until done or until the time passes; true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs fn once when the context becomes done, on the thread that ends it;
  // at once (on this thread) when it already is. Returns a handle for
  // StopOnDone; 0 when fn already ran or the context can never be done.
  uint64_t OnDone(std::function<void()> fn);
  // Removes a callback that has not run yet; true when it was removed.
  bool StopOnDone(uint64_t handle);

  // Never done; the root of every tree.
  static ContextPtr Background();

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point, const TimeSourcePtr&);
  friend class TimeSource;
  friend class DeadlineTimer;

  Context() = default;
  // time: the source of deadline (null: the real clock).
  static std::pair<ContextPtr, CancelFunc> Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline,
                                                  const TimeSourcePtr& time);
  void CancelWith(const Error& reason);
  // Like OnDone, for a child: it is ended with this context's reason.
  uint64_t addChild(std::weak_ptr<Context> child);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;  // guarded by mu_
  std::optional<Clock::time_point> deadline_;
  bool cancellable_ = true;
  // In the order of registration. A vector rather than a map: a wait that
  // registers and removes a callback for every item it takes then reuses
  // the same storage instead of allocating a node each time.
  // A child is held weakly, without a callback of its own: contexts are
  // made for every bounded wait, and a callback would cost an allocation.
  struct callback {
    uint64_t handle;
    std::function<void()> fn;  // empty for a child
    std::weak_ptr<Context> child;
  };
  std::vector<callback> callbacks_;  // guarded by mu_
  uint64_t nextHandle_ = 1;          // guarded by mu_
  ContextPtr parent_;
  uint64_t parentHandle_ = 0;
  // The source that keeps deadline_ (set with it), and the handle it gave.
  TimeSource* timer_ = nullptr;
  TimeSourcePtr timerOwner_;  // empty for the real clock, which is never destroyed
  std::atomic<uint64_t> timerHandle_{0};
};

// now + d, held at the clock's far end: "forever" (Duration::max()) does
// not wrap round into the past.
Clock::time_point TimeAfter(Duration d);

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// The deadline is kept by time (null: the real clock). A parent's earlier
// deadline stays with the parent's source.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline,
                                               const TimeSourcePtr& time = nullptr);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout,
                                              const TimeSourcePtr& time = nullptr);

// Sleeps for d unless ctx is done first; returns ctx's error in that case.
Error SleepFor(const ContextPtr& ctx, Duration d);

}  // namespace base
