// The latched stop: POST /api/stop stops every gesture and dance, makes
// each hand hold where it stands and latches; until DELETE /api/stop
// releases it, every request that could move a hand is refused with 409.
//
// The latch is its own small piece: the routes that move a hand are refused
// by a filter in front of the route table (latchedRoute), so the motion
// code itself needs to know nothing about it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "httpserver/server.h"

#include <condition_variable>

namespace api {

// Answer of every motion route while the stop is latched (409).
extern const base::Error ErrStopLatched;  // "急停已触发"

inline constexpr const char* kEventEStop = "estop";

class StopLatch {
 public:
  // One admitted motion request. While it lives, Engage waits for it: a
  // command that was admitted before the stop cannot move the hand after
  // the stop has made it hold.
  class Admission {
   public:
    Admission(Admission&& o) noexcept : latch_(o.latch_) { o.latch_ = nullptr; }
    Admission& operator=(Admission&&) = delete;
    ~Admission();

   private:
    friend class StopLatch;
    explicit Admission(StopLatch* l) : latch_(l) {}
    StopLatch* latch_;
  };

  // An admission, or nothing while latched.
  std::optional<Admission> Admit() EXCLUDES(mu_);
  // Latches at once (later Admit calls fail), then waits, at most
  // `drainMs`, for the requests admitted before to finish. Gives false when
  // the wait ran out.
  bool Engage(int64_t drainMs) EXCLUDES(mu_);
  // Gives whether it was latched.
  bool Release() EXCLUDES(mu_);
  bool Engaged() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  bool engaged_ GUARDED_BY(mu_) = false;
  int admitted_ GUARDED_BY(mu_) = 0;
};

// Whether the request would move a hand (joints, speed, torque, enable,
// home, state writes, gesture and dance play, CAN command writes), the
// routes the latched stop refuses.
bool latchedRoute(const httpserver::Request& r);

// Refuses the latched routes with 409 while the latch is engaged, and holds
// an admission while one of them runs.
httpserver::Handler withStopLatch(std::shared_ptr<StopLatch> latch, httpserver::Handler next);

}  // namespace api
