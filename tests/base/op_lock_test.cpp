#include "base/op_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/threads.h"

#include "testutil/status.h"

namespace base {
namespace {

using namespace std::chrono_literals;

ContextPtr within(Duration d) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  (void)cancel;  // ends at its deadline
  return ctx;
}

// A shared hold taken on one thread and ended on another lets a waiting
// exclusive holder in.
TEST(OpLock, SharedHoldEndsOnAnotherThread) {
  OpLock l;
  ASSERT_TRUE(l.LockSharedUnchecked(nullptr));
  auto writer = std::async(std::launch::async, [&] {
    bool ok = l.LockUnchecked(within(5s));
    if (ok) l.UnlockUnchecked();
    return ok;
  });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  std::thread([&] { l.UnlockSharedUnchecked(); }).join();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(l.SharedHolders(), 0);
  EXPECT_FALSE(l.HeldExclusive());
}

// Once an exclusive holder waits, new shared holds wait behind it; when
// its wait ends unsatisfied, they go again.
TEST(OpLock, WaitingExclusiveHolderGoesFirst) {
  OpLock l;
  ASSERT_TRUE(l.LockSharedUnchecked(nullptr));
  auto writer = std::async(std::launch::async, [&] { return l.LockUnchecked(within(300ms)); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && l.WaitingExclusive() == 0; ++i) std::this_thread::sleep_for(5ms);
    return l.WaitingExclusive() == 1;
  }());
  EXPECT_FALSE(l.TryLockShared());
  auto start = Clock::now();
  EXPECT_FALSE(l.LockSharedUnchecked(within(50ms)));
  EXPECT_GE(Clock::now() - start, 40ms);

  EXPECT_FALSE(writer.get());  // the reader never let go
  EXPECT_EQ(l.WaitingExclusive(), 0);
  EXPECT_FALSE(l.HeldExclusive());
  ASSERT_TRUE(l.TryLockShared());
  l.UnlockSharedUnchecked();
  l.UnlockSharedUnchecked();
  EXPECT_EQ(l.SharedHolders(), 0);
}

// Waits end at the context's deadline or cancellation and take nothing.
TEST(OpLock, WaitsAreBoundedByTheContext) {
  OpLock l;
  ASSERT_TRUE(l.LockUnchecked(nullptr));
  auto start = Clock::now();
  EXPECT_FALSE(l.LockSharedUnchecked(within(100ms)));
  EXPECT_FALSE(l.LockUnchecked(within(100ms)));
  EXPECT_LT(Clock::now() - start, 2s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return l.LockUnchecked(c); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(l.WaitingExclusive(), 0);
  l.UnlockUnchecked();
  EXPECT_TRUE(l.LockUnchecked(within(1s)));
  l.UnlockUnchecked();
}

// Many threads taking and ending holds of both kinds: exclusive holds see
// no shared holder and no other exclusive holder (run under TSan too).
TEST(OpLock, MixedHoldsExcludeEachOther) {
  OpLock l;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((t + i) % 5 == 0) {
          if (!l.LockUnchecked(within(5s))) continue;
          if (++writers != 1 || readers != 0) bad = true;
          --writers;
          l.UnlockUnchecked();
        } else {
          if (!l.LockSharedUnchecked(within(5s))) continue;
          ++readers;
          if (writers != 0) bad = true;
          --readers;
          l.UnlockSharedUnchecked();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

// The end of a hold passes the lock on without losing a waiter: exclusive
// waiters get their turns one by one even while others give up, and the
// end of an exclusive hold lets every waiting shared holder in at once.
TEST(OpLock, ReleasesReachEveryWaiterThatStillWaits) {
  OpLock l;
  ASSERT_TRUE(l.LockUnchecked(nullptr));
  std::atomic<int> served{0};
  std::vector<std::thread> waiters;
  std::vector<CancelFunc> giveUp;
  for (int i = 0; i < 12; ++i) {
    ContextPtr ctx;
    if (i % 2 == 0) {
      ctx = within(10s);
    } else {
      auto [c, cancel] = WithCancel(Context::Background());
      ctx = c;
      giveUp.push_back(cancel);
    }
    const bool patient = i % 2 == 0;
    waiters.emplace_back([&l, &served, ctx, patient] {
      if (!l.LockUnchecked(ctx)) return;
      if (patient) ++served;
      std::this_thread::sleep_for(1ms);
      l.UnlockUnchecked();
    });
  }
  for (int i = 0; i < 200 && l.WaitingExclusive() < 12; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(l.WaitingExclusive(), 12);
  for (auto& cancel : giveUp) cancel();
  l.UnlockUnchecked();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served.load(), 6);
  EXPECT_FALSE(l.HeldExclusive());

  // Four shared waiters behind an exclusive hold hold the lock together
  // once it ends.
  ASSERT_TRUE(l.LockUnchecked(nullptr));
  std::atomic<int> inside{0};
  std::atomic<int> together{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      if (!l.LockSharedUnchecked(within(10s))) return;
      ++inside;
      for (int k = 0; k < 400 && inside.load() < 4; ++k) std::this_thread::sleep_for(5ms);
      if (inside.load() == 4) ++together;
      l.UnlockSharedUnchecked();
    });
  }
  std::this_thread::sleep_for(50ms);
  l.UnlockUnchecked();
  for (auto& t : readers) t.join();
  EXPECT_EQ(together.load(), 4);
  EXPECT_EQ(l.SharedHolders(), 0);
}

TEST(Threads, RefusedStartsAreErrors) {
  FailThreadStartsForTesting(1, 1);
  std::atomic<int> ran{0};
  auto first = StartThread([&] { ++ran; });
  ASSERT_OK(first);
  first->join();
  EXPECT_FALSE(StartDetached([&] { ++ran; }).ok());
  EXPECT_OK(StartDetached([&] { ++ran; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace base
