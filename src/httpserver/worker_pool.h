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

  // Whether tasks wait for a thread right now, and how many (read without
  // the lock).
  bool HasQueued() const { return Queued() != 0; }
  size_t Queued() const { return st_->queued.load(std::memory_order_relaxed); }

  // Lets queued and running tasks finish, then waits for every thread.
  void StopAndWait();

 private:
  struct State {
    base::Mutex mu;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<std::function<void()>> tasks GUARDED_BY(mu);
    size_t waiting GUARDED_BY(mu) = 0;
    size_t threads GUARDED_BY(mu) = 0;
    bool stop GUARDED_BY(mu) = false;
    std::atomic<size_t> queued{0};  // tasks.size(), written under mu
    size_t maxThreads = 0;          // set before any thread starts
    size_t maxQueued = 0;
  };

  static void run(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

}  // namespace httpserver
