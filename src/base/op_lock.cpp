#include "base/op_lock.h"

namespace base {

OpLock::OpLock() : st_(std::make_shared<State>()) {}

OpLock::State::Next OpLock::State::next() const {
  if (writer) return Next::kNobody;
  // Shared waiters stay behind a waiting exclusive one.
  if (writersWaiting > 0) return readers == 0 ? Next::kOneWriter : Next::kNobody;
  return readersWaiting > 0 ? Next::kReaders : Next::kNobody;
}

void OpLock::State::wake(Next n) {
  if (n == Next::kOneWriter) writersCv.notify_one();
  if (n == Next::kReaders) readersCv.notify_all();
}

bool OpLock::wait(const ContextPtr& ctx, bool exclusive, Clock::time_point until) {
  State& s = *st_;
  auto free = [&] { return exclusive ? (!s.writer && s.readers == 0) : (!s.writer && s.writersWaiting == 0); };
  auto take = [&] {
    if (exclusive) {
      s.writer = true;
    } else {
      ++s.readers;
    }
  };
  {
    std::lock_guard lock(s.mu);
    if (free()) {
      take();
      return true;
    }
  }
  uint64_t handle = 0;
  if (ctx) {
    // Wakes the wait when ctx ends. The callback holds the state, not the
    // lock: it may run after this wait has returned.
    std::weak_ptr<State> weak = st_;
    handle = ctx->OnDone([weak] {
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mu);
        st->readersCv.notify_all();
        st->writersCv.notify_all();
      }
    });
  }
  bool granted = false;
  State::Next after = State::Next::kNobody;
  std::shared_ptr<State> keep = st_;  // see Unlock
  {
    std::unique_lock lock(s.mu);
    (exclusive ? s.writersWaiting : s.readersWaiting)++;
    auto& cv = exclusive ? s.writersCv : s.readersCv;
    auto done = [&] { return free() || (ctx && ctx->Done()); };
    if (until == Clock::time_point::max()) {
      cv.wait(lock, done);
    } else {
      cv.wait_until(lock, until, done);
    }
    (exclusive ? s.writersWaiting : s.readersWaiting)--;
    // The lock is taken whenever it is free, even by a waiter whose context
    // ended meanwhile: a wake-up meant for it is then never lost.
    if (free()) {
      granted = true;
      take();
    } else if (exclusive) {
      // Shared holds held back by this waiter may go now.
      after = s.next();
    }
  }
  keep->wake(after);
  if (ctx) ctx->StopOnDone(handle);
  return granted;
}

bool OpLock::Lock(const ContextPtr& ctx) { return wait(ctx, true); }

bool OpLock::LockShared(const ContextPtr& ctx) { return wait(ctx, false); }

// The limit is the condition variable's own timed wait: no context, and no
// entry in the deadline timer, for a wait that usually ends in microseconds.
namespace {

Clock::time_point after(Duration limit) {
  const auto now = Clock::now();
  return limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
}

}  // namespace

bool OpLock::Lock(const ContextPtr& ctx, Duration limit) { return wait(ctx, true, after(limit)); }

bool OpLock::LockShared(const ContextPtr& ctx, Duration limit) { return wait(ctx, false, after(limit)); }

bool OpLock::TryLock() {
  std::lock_guard lock(st_->mu);
  if (st_->writer || st_->readers > 0) return false;
  st_->writer = true;
  return true;
}

bool OpLock::TryLockShared() {
  std::lock_guard lock(st_->mu);
  if (st_->writer || st_->writersWaiting > 0) return false;
  ++st_->readers;
  return true;
}

// Once mu is let go the lock may be taken by the woken thread, released
// and destroyed before the wake-up is sent; the state is held until then.
void OpLock::Unlock() {
  State::Next n;
  std::shared_ptr<State> keep;
  {
    std::lock_guard lock(st_->mu);
    st_->writer = false;
    n = st_->next();
    if (n != State::Next::kNobody) keep = st_;
  }
  if (keep) keep->wake(n);
}

void OpLock::UnlockShared() {
  State::Next n = State::Next::kNobody;
  std::shared_ptr<State> keep;
  {
    std::lock_guard lock(st_->mu);
    if (--st_->readers == 0) n = st_->next();
    if (n != State::Next::kNobody) keep = st_;
  }
  if (keep) keep->wake(n);
}

int OpLock::SharedHolders() const {
  std::lock_guard lock(st_->mu);
  return st_->readers;
}

bool OpLock::HeldExclusive() const {
  std::lock_guard lock(st_->mu);
  return st_->writer;
}

int OpLock::WaitingExclusive() const {
  std::lock_guard lock(st_->mu);
  return st_->writersWaiting;
}

}  // namespace base
