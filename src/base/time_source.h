// The clock that components which pace themselves or wait for a while read
// and wait on: the steady clock in production, a clock the test moves by
// hand in tests, so that a test of a timed schedule advances time instead of
// sleeping through it.
//
// A component takes a TimeSourcePtr (null meaning the real clock) and asks it
// for the time, waits on it, and makes its deadline contexts through it
// (WithTimeout/WithDeadline with the source): such a context ends when the
// source's time passes its deadline. Every wait takes a context and ends
// early when the context ends, whatever the source.
//
// Time points of every source are steady-clock time points; a source made
// for a test starts at the real clock's now, so deadlines of the two kinds
// compare sensibly.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TimeSource;
using TimeSourcePtr = std::shared_ptr<TimeSource>;

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual Clock::time_point Now() const = 0;
  // Waits until the time t has come or ctx is done, whichever is first; true
  // when ctx is done. A null ctx waits for t only.
  virtual bool WaitUntil(const ContextPtr& ctx, Clock::time_point t) = 0;

  bool WaitFor(const ContextPtr& ctx, Duration d) { return WaitUntil(ctx, TimeAfter(d)); }
  // Like WaitUntil, with ctx's error when it ended first.
  Error SleepUntil(const ContextPtr& ctx, Clock::time_point t);
  Error SleepFor(const ContextPtr& ctx, Duration d) { return SleepUntil(ctx, TimeAfter(d)); }
  // Now() + d, held at the clock's far end (no wrap for Duration::max()).
  Clock::time_point TimeAfter(Duration d) const;

 protected:
  friend class Context;
  // Ends ctx with ErrDeadlineExceeded once the time t has come (Derive has
  // already ended a context whose deadline had passed). Returns a handle for
  // unscheduleDeadline, which is called with the same t when the context
  // ends otherwise or goes away first.
  virtual uint64_t scheduleDeadline(Clock::time_point t, std::weak_ptr<Context> ctx) = 0;
  virtual void unscheduleDeadline(uint64_t handle, Clock::time_point t) = 0;
  // For sources: ends a context whose deadline has come.
  static void expire(Context& ctx);
};

// The steady clock; never destroyed.
const TimeSourcePtr& RealTime();
// source, or the real clock when it is null.
inline TimeSource& TimeOf(const TimeSourcePtr& source) { return source ? *source : *RealTime(); }

}  // namespace base
