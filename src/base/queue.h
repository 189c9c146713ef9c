// A bounded queue shared by producer and consumer threads: blocking push,
// non-blocking offer that drops when full, pop with a context or a deadline,
// and close. After Close, pushes fail and pops drain what is left, then fail
// with ErrQueueClosed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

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
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || (ctx && ctx->Done()); });
    if (closed_) return ErrQueueClosed;
    if (items_.size() >= capacity_) return ctx->Err();
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return Error();
  }

  // Adds without waiting; false when full or closed (the value is dropped).
  bool Offer(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Waits for an item until ctx ends (its error) or the queue is closed and
  // empty (ErrQueueClosed).
  Result<T> Pop(const ContextPtr& ctx) { return PopImpl(ctx, std::nullopt); }

  // Waits for an item until the deadline (ErrDeadlineExceeded), ctx's end
  // (when given) or the closed queue's end.
  Result<T> PopUntil(Clock::time_point deadline, const ContextPtr& ctx = nullptr) {
    return PopImpl(ctx, deadline);
  }
  Result<T> PopFor(Duration d, const ContextPtr& ctx = nullptr) {
    return PopImpl(ctx, Clock::now() + d);
  }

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
    return items_.size();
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

  T TakeLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  Result<T> PopImpl(const ContextPtr& ctx, std::optional<Clock::time_point> deadline) {
    // The callback takes mu_, so register it before locking.
    CtxWake wake(ctx, this);
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || (ctx && ctx->Done()); };
    if (deadline) {
      notEmpty_.wait_until(lock, *deadline, ready);
    } else {
      notEmpty_.wait(lock, ready);
    }
    if (!items_.empty()) return TakeLocked();
    if (closed_) return ErrQueueClosed;
    if (ctx && ctx->Done()) return ctx->Err();
    return ErrDeadlineExceeded;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace base
