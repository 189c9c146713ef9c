#include "base/op_lock.h"

namespace base {

OpLock::OpLock() : st_(std::make_shared<State>()) {}

bool OpLock::wait(const ContextPtr& ctx, bool exclusive) {
  uint64_t handle = 0;
  if (ctx) {
    // Wakes the wait when ctx ends. The callback holds the state, not the
    // lock: it may run after this wait has returned.
    std::weak_ptr<State> weak = st_;
    handle = ctx->OnDone([weak] {
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mu);
        st->cv.notify_all();
      }
    });
  }
  bool granted = false;
  {
    std::unique_lock lock(st_->mu);
    State& s = *st_;
    if (exclusive) ++s.writersWaiting;
    auto free = [&] { return exclusive ? (!s.writer && s.readers == 0) : (!s.writer && s.writersWaiting == 0); };
    s.cv.wait(lock, [&] { return free() || (ctx && ctx->Done()); });
    if (exclusive) --s.writersWaiting;
    if (free()) {
      granted = true;
      if (exclusive) {
        s.writer = true;
      } else {
        ++s.readers;
      }
    } else if (exclusive) {
      // Readers held back by this waiter may go now.
      s.cv.notify_all();
    }
  }
  if (ctx) ctx->StopOnDone(handle);
  return granted;
}

bool OpLock::Lock(const ContextPtr& ctx) { return wait(ctx, true); }

bool OpLock::LockShared(const ContextPtr& ctx) { return wait(ctx, false); }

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

void OpLock::Unlock() {
  {
    std::lock_guard lock(st_->mu);
    st_->writer = false;
  }
  st_->cv.notify_all();
}

void OpLock::UnlockShared() {
  bool last;
  {
    std::lock_guard lock(st_->mu);
    last = --st_->readers == 0;
  }
  if (last) st_->cv.notify_all();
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
