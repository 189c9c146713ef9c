// Starting threads without exceptions: the system may refuse a new thread
// (EAGAIN under a process or memory limit), and std::thread reports that by
// throwing, which must not cross a component boundary or leave a flag or a
// lock behind.
#pragma once

#include <functional>
#include <thread>

#include "base/result.h"

namespace base {

// Starts fn on a new thread; an error when the system refuses one.
Result<std::thread> StartThread(std::function<void()> fn);

// Starts fn on a new detached thread.
Error StartDetached(std::function<void()> fn);

// Tests: after `after` more successful starts, the next n thread starts
// through these helpers fail as if the system had refused them (n = 0
// clears it).
void FailThreadStartsForTesting(int n, int after = 0);

}  // namespace base
