/*
 * Runs tasks on detached threads that start on demand and end after 60 idle seconds. Submit queues
 * a task, then wakes an idle worker, starts a thread or leaves the task for a busy one; run is the
 * loop those threads execute. All share one State under its mutex, and StopAndWait waits on its
 * thread count.
 */
#include "httpserver/worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace httpserver {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued) : st_(std::make_shared<State>()) {
  st_->maxThreads = maxThreads;
  st_->maxQueued = maxQueued;
}

WorkerPool::~WorkerPool() { StopAndWait(); }

bool WorkerPool::Submit(std::function<void()> task) {
  base::UniqueLock lk(st_->mu);
  const bool capped = st_->maxThreads != 0 && st_->threads >= st_->maxThreads;
  // With 4 threads allowed and all busy, none waiting and maxQueued 2, two tasks queue and the
  // third is refused.
  if (capped && st_->tasks.size() >= st_->waiting + st_->maxQueued) return false;
  st_->tasks.push_back(std::move(task));
  if (st_->tasks.size() <= st_->waiting) {
    st_->count();
    st_->cv.notify_one();
    return true;
  }
  if (capped) {
    st_->count();
    return true;  // waits for a running handler to finish
  }
  ++st_->threads;
  ++st_->starting;
  try {
    std::thread([st = st_] { run(st); }).detach();
  } catch (const std::system_error&) {
    --st_->threads;
    --st_->starting;
    // Remaining workers still reach the queued task. With none left it is taken back; the lock
    // held since the push makes it the last element.
    if (st_->threads == 0) {
      st_->tasks.pop_back();
      st_->count();
      return false;
    }
  }
  st_->count();
  return true;
}

void WorkerPool::StopAndWait() {
  base::UniqueLock lk(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  while (st_->threads != 0) st_->done.wait(lk.native());
}

void WorkerPool::run(const std::shared_ptr<State>& st) {
  base::UniqueLock lk(st->mu);
  // No count() here or after a wait: a task, if any, is taken below
  // before the lock is let go, and a count now would show it unclaimed.
  --st->starting;
  for (;;) {
    if (!st->tasks.empty()) {
      auto task = std::move(st->tasks.front());
      st->tasks.pop_front();
      st->count();
      lk.Unlock();
      task();
      // Destroys the task's captures while the lock is free.
      task = nullptr;
      lk.Lock();
      continue;
    }
    if (st->stop) break;
    ++st->waiting;
    st->count();
    bool woke = st->cv.wait_for(lk.native(), std::chrono::seconds(60),
                                [&]() REQUIRES(st->mu) { return !st->tasks.empty() || st->stop; });
    --st->waiting;
    if (!woke) break;
  }
  --st->threads;
  st->done.notify_all();
}

}  // namespace httpserver
