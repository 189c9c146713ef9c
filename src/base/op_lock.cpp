#include "base/op_lock.h"

namespace base {

OpLock::OpLock() : st_(std::make_shared<State>()) {}

void OpLock::State::wakeNext() {
  if (writer) return;
  if (writersWaiting > 0) {
    // Shared waiters stay behind a waiting exclusive one.
    if (readers == 0) writersCv.notify_one();
    return;
  }
  if (readersWaiting > 0) readersCv.notify_all();
}

bool OpLock::wait(const ContextPtr& ctx, bool exclusive) {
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
  {
    std::unique_lock lock(st_->mu);
    State& s = *st_;
    auto free = [&] { return exclusive ? (!s.writer && s.readers == 0) : (!s.writer && s.writersWaiting == 0); };
    if (!free()) {
      (exclusive ? s.writersWaiting : s.readersWaiting)++;
      (exclusive ? s.writersCv : s.readersCv).wait(lock, [&] { return free() || (ctx && ctx->Done()); });
      (exclusive ? s.writersWaiting : s.readersWaiting)--;
    }
    // The lock is taken whenever it is free, even by a waiter whose context
    // ended meanwhile: a wake-up meant for it is then never lost.
    if (free()) {
      granted = true;
      if (exclusive) {
        s.writer = true;
      } else {
        ++s.readers;
      }
    } else if (exclusive) {
      // Shared holds held back by this waiter may go now.
      s.wakeNext();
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
  std::lock_guard lock(st_->mu);
  st_->writer = false;
  st_->wakeNext();
}

void OpLock::UnlockShared() {
  std::lock_guard lock(st_->mu);
  if (--st_->readers == 0) st_->wakeNext();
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
