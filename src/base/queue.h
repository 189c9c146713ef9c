// A bounded queue shared by producer and consumer threads: blocking push,
// non-blocking offer that drops when full, pop with a context or a deadline,
// and close. After Close, pushes fail and pops drain what is left, then fail
// with ErrQueueClosed.
//
// Items live in a ring that grows (doubling, up to the capacity) and never
// shrinks, so a queue in steady use allocates nothing per item.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/result.h"

namespace base {

extern const Error ErrQueueClosed;  // "queue closed"

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. Fails with ErrQueueClosed, or with ctx's error when ctx
  // ends first.
  Error Push(T value, const ContextPtr& ctx = nullptr) {
    CtxWake wake(ctx, this);  // before locking: its callback takes mu_
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || count_ < capacity_ || (ctx && ctx->Done()); });
    if (closed_) return ErrQueueClosed;
    if (count_ >= capacity_) return ctx->Err();
    PutLocked(std::move(value));
    notEmpty_.notify_one();
    return Error();
  }

  // Adds without waiting; false when full or closed (the value is dropped).
  bool Offer(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || count_ >= capacity_) return false;
    PutLocked(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Adds items in order, without waiting, as long as there is room, and wakes
  // the waiters once; returns how many it took (moved from the front of
  // items), none when the queue is closed.
  size_t OfferAll(std::span<T> items) {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      for (; n < items.size() && count_ < capacity_; ++n) PutLocked(std::move(items[n]));
    }
    if (n == 1) notEmpty_.notify_one();
    if (n > 1) notEmpty_.notify_all();
    return n;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return TakeLocked();
  }

  // Waits for an item until ctx ends (its error) or the queue is closed and
  // empty (ErrQueueClosed).
  Result<T> Pop(const ContextPtr& ctx) { return PopImpl(ctx, std::nullopt); }

  // Waits for an item until the deadline (ErrDeadlineExceeded), ctx's end
  // (when given) or the closed queue's end.
  Result<T> PopUntil(Clock::time_point deadline, const ContextPtr& ctx = nullptr) { return PopImpl(ctx, deadline); }
  Result<T> PopFor(Duration d, const ContextPtr& ctx = nullptr) { return PopImpl(ctx, TimeAfter(d)); }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Wakes the waiters of this queue when ctx ends.
  class CtxWake {
   public:
    CtxWake(const ContextPtr& ctx, BoundedQueue* q) : ctx_(ctx) {
      if (ctx_) {
        handle_ = ctx_->OnDone([q] {
          std::lock_guard lock(q->mu_);
          q->notEmpty_.notify_all();
          q->notFull_.notify_all();
        });
      }
    }
    ~CtxWake() {
      if (ctx_) ctx_->StopOnDone(handle_);
    }

   private:
    ContextPtr ctx_;
    uint64_t handle_ = 0;
  };

  void PutLocked(T&& value) {
    if (count_ == slots_) GrowLocked();
    ring_[(head_ + count_) % slots_].emplace(std::move(value));
    ++count_;
  }

  T TakeLocked() {
    auto& slot = ring_[head_];
    T v = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_;
    --count_;
    notFull_.notify_one();
    return v;
  }

  // Called when the ring is full and below the capacity.
  void GrowLocked() {
    const size_t n = std::min(capacity_, std::max<size_t>(16, slots_ * 2));
    auto bigger = std::make_unique<std::optional<T>[]>(n);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % slots_]);
    ring_ = std::move(bigger);
    slots_ = n;
    head_ = 0;
  }

  Result<T> PopImpl(const ContextPtr& ctx, std::optional<Clock::time_point> deadline) {
    {
      // An item waiting is taken without arranging to be woken.
      std::lock_guard lock(mu_);
      if (count_ != 0) return TakeLocked();
    }
    // The callback takes mu_, so register it before locking.
    CtxWake wake(ctx, this);
    std::unique_lock lock(mu_);
    auto ready = [&] { return count_ != 0 || closed_ || (ctx && ctx->Done()); };
    if (deadline) {
      notEmpty_.wait_until(lock, *deadline, ready);
    } else {
      notEmpty_.wait(lock, ready);
    }
    if (count_ != 0) return TakeLocked();
    if (closed_) return ErrQueueClosed;
    if (ctx && ctx->Done()) return ctx->Err();
    return ErrDeadlineExceeded;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // A ring of slots_ slots holding count_ items from head_ on; guarded by mu_.
  std::unique_ptr<std::optional<T>[]> ring_;
  size_t slots_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace base
