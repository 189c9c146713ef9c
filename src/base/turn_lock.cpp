#include "base/turn_lock.h"

#include <algorithm>

namespace base {

bool TurnLock::Lock(const ContextPtr& ctx, Duration limit) {
  if (mu_.try_lock()) return true;
  const auto start = Clock::now();
  const auto deadline = limit >= Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
  for (;;) {
    if (ctx && ctx->Done()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // The mutex wakes the wait when its holder lets go; the slices are only
    // there to look at the context now and then. Each slice is timed on the
    // system clock (pthread_mutex_timedlock, which ThreadSanitizer follows;
    // it does not know pthread_mutex_clocklock): a clock step distorts one
    // slice at most, the limit itself is on the steady clock.
    const auto slice = std::min<Duration>(deadline - now, kTurnSlice);
    if (mu_.try_lock_until(std::chrono::system_clock::now() + slice)) return true;
  }
}

}  // namespace base
