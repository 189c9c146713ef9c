// The threads that run the server's handlers.
//
// Up to maxThreads run at once (0: no cap); a thread is started whenever no
// worker is waiting and the cap allows, so a handler that blocks for seconds
// never delays another request while there is room. Beyond the cap up to
// maxQueued tasks wait; Submit refuses more. A thread idle for a minute
// ends. The state is shared with the threads, so a thread finishing after
// the pool is gone touches nothing freed.
//
// Unlike base::WorkerPool (a fixed number of threads), this pool grows with
// demand: a server's handlers may all block on hardware at once.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "base/thread_annotations.h"

namespace httpserver {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxQueued);
  ~WorkerPool();  // StopAndWait
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the pool is full (or no thread can be started at all).
  bool Submit(std::function<void()> task);

  // Tasks waiting with no thread on their way to them (every worker is
  // busy and no more may start), read without the lock. A task that an idle
  // worker was woken for, or that a thread is being started for, does not
  // count: it is taken without anyone making way.
  size_t Queued() const { return st_->unclaimed.load(std::memory_order_relaxed); }
  bool HasQueued() const { return Queued() != 0; }

  // Lets queued and running tasks finish, then waits for every thread.
  void StopAndWait();

 private:
  struct State {
    base::Mutex mu;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<std::function<void()>> tasks GUARDED_BY(mu);
    size_t waiting GUARDED_BY(mu) = 0;  // idle threads, each to take a task
    size_t threads GUARDED_BY(mu) = 0;
    size_t starting GUARDED_BY(mu) = 0;  // started, not yet looking for a task
    bool stop GUARDED_BY(mu) = false;
    // Tasks no thread is on its way to; written under mu by count().
    std::atomic<size_t> unclaimed{0};

    void count() REQUIRES(mu) {
      const size_t coming = waiting + starting;
      unclaimed.store(tasks.size() > coming ? tasks.size() - coming : 0, std::memory_order_relaxed);
    }
    size_t maxThreads = 0;  // set before any thread starts
    size_t maxQueued = 0;
  };

  static void run(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

}  // namespace httpserver
