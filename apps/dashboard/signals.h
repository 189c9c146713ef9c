// The shutdown context: cancelled on the first SIGINT or SIGTERM.
//
// A process-wide handler writes each signal into a pipe that a watcher thread
// reads, so no thread's signal mask is touched (child processes started by
// the controller inherit the normal mask) and a signal that comes before
// Install() still has its default effect. Further signals after the first are
// swallowed until Stop(), which puts the default disposition back: from then
// on a signal ends the process.
//
// One ShutdownSignals may be installed at a time in a process.
#pragma once

#include <thread>

#include "base/context.h"
#include "base/result.h"

namespace dashboard {

class ShutdownSignals {
 public:
  ShutdownSignals() = default;
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Returns the context that the first signal cancels (a child of parent),
  // or the pipe's creation error.
  base::Result<base::ContextPtr> Install(const base::ContextPtr& parent);

  // Stops reacting to the signals. Idempotent.
  void Stop();

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread watcher_;
  bool installed_ = false;
};

}  // namespace dashboard
