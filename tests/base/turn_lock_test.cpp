#include "base/turn_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Holds taken in one scope and ended in another, which the thread-safety
// analysis does not follow.
bool take(TurnLock& l, const ContextPtr& ctx, Duration limit) NO_THREAD_SAFETY_ANALYSIS { return l.Lock(ctx, limit); }
void give(TurnLock& l) NO_THREAD_SAFETY_ANALYSIS { l.Unlock(); }

// Holders take turns: never two at once, and every waiter gets its turn.
TEST(TurnLock, OneHolderAtATime) {
  TurnLock l;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> turns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TurnHold turn(l, nullptr, 10s);
        if (!turn.held()) continue;
        if (++inside != 1) overlap = true;
        ++turns;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(turns.load(), 8 * 200);
}

// A wait ends at its limit or when its context ends, whichever comes first,
// and takes nothing; the lock is free again once the holder lets go.
TEST(TurnLock, WaitsAreBoundedByTheLimitAndTheContext) {
  TurnLock l;
  ASSERT_TRUE(take(l, nullptr, 0s));
  auto start = Clock::now();
  EXPECT_FALSE(take(l, nullptr, 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return take(l, c, 1h); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "the ended context was not noticed";
  EXPECT_FALSE(waiting.get());

  auto next = std::async(std::launch::async, [&] {
    bool held = take(l, nullptr, 5s);
    if (held) give(l);
    return held;
  });
  std::this_thread::sleep_for(20ms);
  give(l);
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace base
