#include "base/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/time_source.h"

namespace base {

// One thread ends every context whose deadline passes, so that waiters and
// OnDone callbacks see the deadline without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never destroyed: contexts may outlive static destruction order.
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Schedule(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    entries_.emplace(std::make_pair(when, id), std::move(ctx));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // Only a deadline before the thread's next wake-up needs it woken now.
    // Most bounded waits end long before their deadline, and waiting for
    // the deadline of an entry that was removed meanwhile costs one
    // needless wake-up at most, where waking the thread for every new
    // entry would cost two thread switches per bounded wait.
    if (when < wakeAt_) {
      wakeAt_ = Clock::time_point::min();
      cv_.notify_one();
    }
    return id;
  }

  // when: the deadline the entry was scheduled for.
  void Unschedule(uint64_t id, Clock::time_point when) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(lock);
        wakeAt_ = Clock::time_point::min();
        continue;
      }
      auto first = entries_.begin();
      // A copy: Unschedule may erase the entry while we wait.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        wakeAt_ = when;
        cv_.wait_until(lock, when);
        wakeAt_ = Clock::time_point::min();
        continue;
      }
      auto ctx = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (ctx) ctx->CancelWith(ErrDeadlineExceeded);
      // Drop our reference before locking again: if it was the last one,
      // the context's destructor calls Unschedule, which takes mu_.
      ctx.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> entries_;
  uint64_t next_ = 1;
  // When the thread will look at the entries next: min() while it is awake
  // (it looks before it sleeps again), max() while there are none.
  Clock::time_point wakeAt_ = Clock::time_point::min();
  std::thread thread_;
};

namespace {

// The steady clock: its deadlines are kept by the one timer thread.
class realTime final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool WaitUntil(const ContextPtr& ctx, Clock::time_point t) override {
    if (ctx) return ctx->WaitUntil(t);
    std::this_thread::sleep_until(t);
    return false;
  }

 protected:
  uint64_t scheduleDeadline(Clock::time_point t, std::weak_ptr<Context> ctx) override {
    return DeadlineTimer::Instance().Schedule(t, std::move(ctx));
  }
  void unscheduleDeadline(uint64_t handle, Clock::time_point t) override {
    DeadlineTimer::Instance().Unschedule(handle, t);
  }
};

}  // namespace

const TimeSourcePtr& RealTime() {
  // Never destroyed: contexts may outlive static destruction order.
  static const auto* real = new TimeSourcePtr(std::make_shared<realTime>());
  return *real;
}

Clock::time_point TimeSource::TimeAfter(Duration d) const {
  static_assert(std::is_same_v<Clock::duration, Duration>);
  const Clock::time_point now = Now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

Error TimeSource::SleepUntil(const ContextPtr& ctx, Clock::time_point t) {
  if (WaitUntil(ctx, t)) return ctx->Err();
  return Error();
}

void TimeSource::expire(Context& ctx) { ctx.CancelWith(ErrDeadlineExceeded); }

Context::~Context() {
  if (timerHandle_ != 0) timer_->unscheduleDeadline(timerHandle_, *deadline_);
  if (parent_ && parentHandle_ != 0) parent_->StopOnDone(parentHandle_);
}

ContextPtr Context::Background() {
  static const ContextPtr bg = [] {
    ContextPtr c(new Context());
    c->cancellable_ = false;
    return c;
  }();
  return bg;
}

bool Context::Done() const {
  if (!cancellable_) return false;
  std::lock_guard lock(mu_);
  return !err_.ok();
}

Error Context::Err() const {
  if (!cancellable_) return Error();
  std::lock_guard lock(mu_);
  return err_;
}

Clock::time_point TimeAfter(Duration d) {
  // The steady clock counts up from boot, so only the far end can wrap.
  static_assert(std::is_same_v<Clock::duration, Duration>);
  const Clock::time_point now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [&] { return !err_.ok(); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(TimeAfter(d)); }

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !err_.ok(); });
}

uint64_t Context::OnDone(std::function<void()> fn) {
  if (!cancellable_) return 0;
  {
    std::lock_guard lock(mu_);
    if (err_.ok()) {
      uint64_t h = nextHandle_++;
      callbacks_.push_back({h, std::move(fn), {}});
      return h;
    }
  }
  fn();
  return 0;
}

bool Context::StopOnDone(uint64_t handle) {
  if (handle == 0) return false;
  std::lock_guard lock(mu_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [&](const auto& c) { return c.handle == handle; });
  if (it == callbacks_.end()) return false;
  callbacks_.erase(it);
  return true;
}

uint64_t Context::addChild(std::weak_ptr<Context> child) {
  if (!cancellable_) return 0;
  {
    std::lock_guard lock(mu_);
    if (err_.ok()) {
      uint64_t h = nextHandle_++;
      callbacks_.push_back({h, {}, std::move(child)});
      return h;
    }
  }
  if (auto c = child.lock()) c->CancelWith(Err());
  return 0;
}

void Context::CancelWith(const Error& reason) {
  std::vector<callback> run;
  {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return;
    err_ = reason;
    run.swap(callbacks_);
  }
  if (timerHandle_ != 0) timer_->unscheduleDeadline(timerHandle_, *deadline_);
  // Callbacks (children among them) run before waiters wake, so a thread
  // returning from Wait sees every child done and every callback finished.
  for (auto& c : run) {
    if (c.fn) {
      c.fn();
    } else if (auto child = c.child.lock()) {
      child->CancelWith(reason);
    }
  }
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::pair<ContextPtr, CancelFunc> Context::Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline,
                                                  const TimeSourcePtr& time) {
  ContextPtr p = parent ? parent : Background();
  // One allocation for the context and its count (contexts are made for
  // every bounded wait).
  struct shared : Context {};
  ContextPtr c = std::make_shared<shared>();
  c->parent_ = p;
  // A child never outlives its parent's deadline, which the parent's
  // source keeps.
  const TimeSourcePtr* source = &time;
  if (p->deadline_ && (!deadline || *p->deadline_ < *deadline)) {
    deadline = p->deadline_;
    source = &p->timerOwner_;
  }
  c->deadline_ = deadline;
  std::weak_ptr<Context> weak = c;
  c->parentHandle_ = p->addChild(weak);
  if (deadline && !c->Done()) {
    c->timerOwner_ = *source == RealTime() ? nullptr : *source;
    c->timer_ = c->timerOwner_ ? c->timerOwner_.get() : RealTime().get();
    if (c->timer_->Now() >= *deadline) {
      c->CancelWith(ErrDeadlineExceeded);
    } else {
      c->timerHandle_ = c->timer_->scheduleDeadline(*deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->CancelWith(ErrCanceled);
  };
  return {c, cancel};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return Context::Derive(parent, std::nullopt, nullptr);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline,
                                               const TimeSourcePtr& time) {
  return Context::Derive(parent, deadline, time);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout, const TimeSourcePtr& time) {
  return WithDeadline(parent, time ? time->TimeAfter(timeout) : TimeAfter(timeout), time);
}

Error SleepFor(const ContextPtr& ctx, Duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return Error();
  }
  if (ctx->WaitFor(d)) return ctx->Err();
  return Error();
}

}  // namespace base
