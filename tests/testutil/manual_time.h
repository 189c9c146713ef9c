// A clock that only the test moves: code under test waits on it and makes
// its deadline contexts through it, and the test, once it has seen the code
// reach its waits (AwaitWaiters), moves time on (Advance, AdvanceTo), which
// wakes the waits whose time has come and ends the contexts whose deadline
// has passed. Waits end early when their context ends, as on the real clock.
//
//   auto clock = std::make_shared<testutil::ManualTime>();
//   ... start the code under test with clock ...
//   ASSERT_TRUE(clock->AwaitWaiters(2));        // both runners are waiting
//   clock->AdvanceTo(*clock->NextWake());       // the earlier one goes on
//
// Thread safety: every member may be called from any thread. Real time only
// bounds AwaitWaiters and AwaitDeadlines, so that a fault fails the test
// rather than hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/time_source.h"

namespace testutil {

class ManualTime final : public base::TimeSource {
 public:
  ManualTime() : state_(std::make_shared<state>()) { state_->now = base::Clock::now(); }

  base::Clock::time_point Now() const override {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }

  bool WaitUntil(const base::ContextPtr& ctx, base::Clock::time_point t) override {
    // The context's end wakes the wait; registered before the lock is taken,
    // since it runs at once when the context already ended.
    uint64_t handle = 0;
    if (ctx) {
      handle = ctx->OnDone([st = state_] {
        std::lock_guard lock(st->mu);
        st->wake.notify_all();
      });
    }
    {
      std::unique_lock lock(state_->mu);
      if (state_->now < t && !(ctx && ctx->Done())) {
        auto it = state_->waiters.insert(state_->waiters.end(), waiter{t, false});
        state_->changed.notify_all();
        state_->wake.wait(lock, [&] { return it->released || (ctx && ctx->Done()); });
        // A released waiter no longer counted: only one that leaves on its
        // own changes the count.
        const bool counted = !it->released;
        state_->waiters.erase(it);
        if (counted) state_->changed.notify_all();
      }
    }
    if (ctx) ctx->StopOnDone(handle);
    return ctx && ctx->Done();
  }

  // Threads waiting on the clock now (a wait whose time has come counts no
  // more, even before its thread has woken).
  size_t Waiters() const {
    std::lock_guard lock(state_->mu);
    return countWaiting();
  }
  // Waits (in real time, at most limit) until at least n threads wait.
  bool AwaitWaiters(size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return countWaiting() >= n; });
  }
  // The earliest time a waiting thread wakes at; nullopt when none waits.
  std::optional<base::Clock::time_point> NextWake() const {
    std::lock_guard lock(state_->mu);
    std::optional<base::Clock::time_point> first;
    for (const auto& w : state_->waiters) {
      if (!w.released && (!first || w.until < *first)) first = w.until;
    }
    return first;
  }

  // Deadline contexts made through the clock that have not ended yet.
  size_t PendingDeadlines() const {
    std::lock_guard lock(state_->mu);
    return state_->deadlines.size();
  }
  bool AwaitDeadlines(size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->deadlines.size() >= n; });
  }

  void Advance(base::Duration d) { AdvanceTo(Now() + d); }

  // Moves the time to t (never back), ends the contexts whose deadline has
  // come (their callbacks run on this thread) and wakes the waits due.
  void AdvanceTo(base::Clock::time_point t) {
    std::vector<std::weak_ptr<base::Context>> due;
    {
      std::lock_guard lock(state_->mu);
      state_->now = std::max(state_->now, t);
      for (auto it = state_->deadlines.begin(); it != state_->deadlines.end() && it->first.first <= state_->now;) {
        due.push_back(std::move(it->second));
        it = state_->deadlines.erase(it);
      }
      for (auto& w : state_->waiters) {
        if (w.until <= state_->now) w.released = true;
      }
      state_->changed.notify_all();
    }
    for (auto& weak : due) {
      if (auto ctx = weak.lock()) expire(*ctx);
    }
    std::lock_guard lock(state_->mu);
    state_->wake.notify_all();
  }

 protected:
  uint64_t scheduleDeadline(base::Clock::time_point t, std::weak_ptr<base::Context> ctx) override {
    std::lock_guard lock(state_->mu);
    const uint64_t id = state_->nextID++;
    state_->deadlines.emplace(std::make_pair(t, id), std::move(ctx));
    state_->changed.notify_all();
    return id;
  }
  void unscheduleDeadline(uint64_t handle, base::Clock::time_point t) override {
    std::lock_guard lock(state_->mu);
    state_->deadlines.erase(std::make_pair(t, handle));
  }

 private:
  struct waiter {
    base::Clock::time_point until;
    bool released;
  };
  // Shared with the wake-up callbacks of contexts, which may run after the
  // clock has gone.
  struct state {
    mutable std::mutex mu;
    std::condition_variable wake;             // a wait's time came or its context ended
    mutable std::condition_variable changed;  // waiters or deadlines changed
    base::Clock::time_point now;
    std::list<waiter> waiters;  // stable addresses
    std::map<std::pair<base::Clock::time_point, uint64_t>, std::weak_ptr<base::Context>> deadlines;
    uint64_t nextID = 1;
  };

  size_t countWaiting() const {
    return static_cast<size_t>(
        std::count_if(state_->waiters.begin(), state_->waiters.end(), [](const waiter& w) { return !w.released; }));
  }

  const std::shared_ptr<state> state_;
};

}  // namespace testutil
