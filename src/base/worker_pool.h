// A fixed number of worker threads behind one bounded queue of tasks: work
// that arrives from outside (relayed requests) is served by at most this
// many threads, and what finds the queue full is refused at once, so the
// caller can answer it instead of letting work or threads pile up.
//
// The workers are started on first use and are detached: each holds the
// pool's shared state, finishes what is queued after Close and then ends.
// A task that throws is logged and ends only itself.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace base {

class WorkerPool {
 public:
  // name: how the log calls the pool's workers.
  WorkerPool(std::string name, size_t workers, size_t queue, LoggerPtr log = nullptr);
  ~WorkerPool();  // closes
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task without waiting. Fails when the queue is full or the pool
  // closed (ErrPoolBusy), or when a worker could not be started (the
  // thread start's error); the task is then dropped.
  Error TryRun(std::function<void()> task);

  // Tasks still queued are run; later TryRun calls fail.
  void Close();

  // Tasks queued or running now.
  size_t Pending() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// "任务队列已满": TryRun found no room.
extern const Error ErrPoolBusy;

}  // namespace base
