#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, OfferDropsWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_TRUE(q.Offer(2));
  EXPECT_FALSE(q.Offer(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(*q.TryPop(), 1);
  EXPECT_EQ(*q.TryPop(), 2);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, PushBlocksUntilRoomAndLosesNothing) {
  BoundedQueue<int> q(4);
  constexpr int kN = 10000;
  std::thread producer([&] {
    for (int i = 0; i < kN; ++i) ASSERT_FALSE(q.Push(i));
  });
  for (int i = 0; i < kN; ++i) {
    auto r = q.PopFor(5s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(*r, i);
  }
  producer.join();
}

TEST(BoundedQueue, PopDeadlineAndContext) {
  BoundedQueue<int> q(1);
  auto r = q.PopFor(10ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto r2 = q.Pop(ctx);
  t.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r2.error(), ErrCanceled));
}

TEST(BoundedQueue, PushOnFullQueueEndsWithContext) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Offer(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Error e = q.Push(2, ctx);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  // Already-done context: no deadlock, immediate failure.
  Error e2 = q.Push(3, ctx);
  EXPECT_TRUE(Is(e2, ErrDeadlineExceeded));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, CloseDrainsThenFailsAndWakesWaiters) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Offer(7));
  BoundedQueue<int> empty(1);
  std::thread waiter([&] {
    auto r = empty.Pop(Context::Background());
    EXPECT_TRUE(Is(r.error(), ErrQueueClosed));
  });
  std::this_thread::sleep_for(5ms);
  empty.Close();
  waiter.join();

  q.Close();
  EXPECT_FALSE(q.Offer(8));
  EXPECT_TRUE(Is(q.Push(9), ErrQueueClosed));
  auto r = q.PopFor(1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(Is(q.PopFor(1s).error(), ErrQueueClosed));
}

TEST(BoundedQueue, MoveOnlyValues) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Offer(std::make_unique<int>(5)));
  auto r = q.PopFor(1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 5);
}

}  // namespace
}  // namespace base
