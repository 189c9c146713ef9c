#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testutil/status.h"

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
    for (int i = 0; i < kN; ++i) ASSERT_OK(q.Push(i));
  });
  for (int i = 0; i < kN; ++i) {
    auto r = q.PopFor(5s);
    ASSERT_OK(r);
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
  ASSERT_OK(r);
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(Is(q.PopFor(1s).error(), ErrQueueClosed));
}

// Items keep their order while the ring wraps around and grows with items
// on both sides of its end.
TEST(BoundedQueue, OrderSurvivesWrapAndGrowth) {
  BoundedQueue<int> q(200);
  int next = 0, expect = 0;
  auto offer = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(q.Offer(next++));
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = q.TryPop();
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(*v, expect++);
    }
  };
  // Cases: fill part of the first ring, move the head, then grow while the
  // items wrap past the end; repeat at larger sizes up to the capacity.
  const std::pair<int, int> steps[] = {{10, 7}, {12, 3}, {30, 20}, {60, 50}, {168, 0}};
  for (const auto& [in, out] : steps) {
    offer(in);
    take(out);
  }
  EXPECT_EQ(q.Size(), 200u);
  EXPECT_FALSE(q.Offer(-1)) << "full at the capacity";
  take(next - expect);
  EXPECT_FALSE(q.TryPop().has_value());
}

// OfferAll takes what fits, in order, and wakes every waiting reader.
TEST(BoundedQueue, OfferAllTakesWhatFitsAndWakesEveryWaiter) {
  BoundedQueue<std::unique_ptr<int>> q(5);
  ASSERT_TRUE(q.Offer(std::make_unique<int>(0)));
  ASSERT_TRUE(q.Offer(std::make_unique<int>(1)));
  std::vector<std::unique_ptr<int>> items;
  for (int i = 2; i < 8; ++i) items.push_back(std::make_unique<int>(i));
  EXPECT_EQ(q.OfferAll(items), 3u);
  EXPECT_EQ(items[0], nullptr);  // taken
  ASSERT_NE(items[3], nullptr);  // left to the caller
  EXPECT_EQ(*items[3], 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(**q.TryPop(), i);

  // Two readers wait; one call with two items must wake both.
  std::atomic<int> got{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      if (q.PopFor(5s).ok()) got.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(50ms);  // both are waiting
  std::vector<std::unique_ptr<int>> two;
  two.push_back(std::make_unique<int>(8));
  two.push_back(std::make_unique<int>(9));
  EXPECT_EQ(q.OfferAll(two), 2u);
  for (auto& t : readers) t.join();
  EXPECT_EQ(got.load(), 2);

  q.Close();
  std::vector<std::unique_ptr<int>> late;
  late.push_back(std::make_unique<int>(10));
  EXPECT_EQ(q.OfferAll(late), 0u);
  EXPECT_NE(late[0], nullptr);
}

TEST(BoundedQueue, MoveOnlyValues) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Offer(std::make_unique<int>(5)));
  auto r = q.PopFor(1s);
  ASSERT_OK(r);
  EXPECT_EQ(**r, 5);
}

}  // namespace
}  // namespace base
