#include "base/context.h"
#include "base/queue.h"
#include "base/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testutil/manual_time.h"
#include "testutil/status.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_OK(bg->Err());
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_EQ(bg->OnDone([] {}), 0u);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);

  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(Is(grandchild->Err(), ErrCanceled));

  auto [other, cancelOther] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(other->WaitFor(1s));
  EXPECT_TRUE(Is(other->Err(), ErrCanceled));
  cancelOther();  // cancelling again changes nothing
  EXPECT_TRUE(Is(other->Err(), ErrCanceled));
}

TEST(Context, DeadlineEndsWaitersAndCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<int> fired{0};
  ctx->OnDone([&] { fired++; });
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  EXPECT_EQ(fired.load(), 1);
  cancel();
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded)) << "the first reason stays";
}

// One timer thread serves every deadline and is woken only for a deadline
// before the one it sleeps for: a shorter deadline than all others, and a
// deadline after one that was removed while the thread slept for it, both
// still end their contexts in time.
TEST(Context, DeadlinesEndInTimeWhateverTheOrderTheyCameIn) {
  auto [far, cancelFar] = WithTimeout(Context::Background(), std::chrono::hours(1));
  auto [soon, cancelSoon] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(soon->WaitFor(5s)) << "a deadline before every other one did not wake the timer";

  auto [removed, cancelRemoved] = WithTimeout(Context::Background(), 1500ms);
  std::this_thread::sleep_for(20ms);  // the timer now sleeps for it
  cancelRemoved();
  auto start = Clock::now();
  auto [later, cancelLater] = WithTimeout(Context::Background(), 1600ms);
  auto [earlier, cancelEarlier] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(earlier->WaitFor(1s)) << "a deadline before the removed one waited for it";
  EXPECT_TRUE(later->WaitFor(5s));
  EXPECT_GE(Clock::now() - start, 1600ms);
  EXPECT_TRUE(Is(later->Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(far->Done());
  cancelFar();
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
}

// A deadline kept by another clock ends its context when that clock passes
// it, and only then; children keep the earlier of their own deadline (on
// their own clock) and their parent's.
TEST(Context, DeadlineOfAManualClockEndsWhenThatClockPassesIt) {
  auto clock = std::make_shared<testutil::ManualTime>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, clock);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(*ctx->Deadline(), clock->Now() + 10s);
  std::atomic<int> fired{0};
  ctx->OnDone([&] { fired++; });
  auto [longer, cancelLonger] = WithTimeout(ctx, 1h);      // the parent's deadline, on the manual clock
  auto [shorter, cancelShorter] = WithTimeout(ctx, 20ms);  // its own, on the real clock
  EXPECT_EQ(clock->PendingDeadlines(), 2u);
  EXPECT_TRUE(shorter->WaitFor(5s));
  EXPECT_TRUE(Is(shorter->Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(ctx->Done()) << "real time passed a manual deadline";

  clock->Advance(10s - 1ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(longer->Done());
  clock->Advance(1ms);
  // Ended, with its callbacks run, before the clock's move returned.
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(longer->Err(), ErrDeadlineExceeded));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(clock->PendingDeadlines(), 0u);

  auto [past, cancelPast] = WithDeadline(Context::Background(), clock->Now(), clock);
  EXPECT_TRUE(Is(past->Err(), ErrDeadlineExceeded));
  {
    auto [dropped, cancelDropped] = WithTimeout(Context::Background(), 1s, clock);
    EXPECT_EQ(clock->PendingDeadlines(), 1u);
  }
  EXPECT_EQ(clock->PendingDeadlines(), 0u) << "a context gone before its deadline left its entry";
}

// A wait on a clock ends when the clock reaches its time or when its context
// ends, whichever is first, on the manual clock as on the real one.
TEST(TimeSource, WaitsEndAtTheirTimeOrWithTheirContext) {
  auto manual = std::make_shared<testutil::ManualTime>();
  {
    SCOPED_TRACE("the time comes");
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto until = manual->Now() + 100ms;
    auto woke = std::async(std::launch::async, [&, ctx = ctx] { return manual->WaitUntil(ctx, until); });
    ASSERT_TRUE(manual->AwaitWaiters(1));
    EXPECT_EQ(manual->NextWake(), until);
    manual->Advance(99ms);
    EXPECT_EQ(woke.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(manual->Waiters(), 1u);
    manual->Advance(1ms);
    EXPECT_EQ(manual->Waiters(), 0u);
    ASSERT_EQ(woke.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(woke.get());
  }
  for (const auto& source : {TimeSourcePtr(manual), RealTime()}) {
    SCOPED_TRACE(source == manual ? "manual: the context ends" : "real: the context ends");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto slept = std::async(std::launch::async, [&, ctx = ctx] { return source->SleepFor(ctx, 1h); });
    if (source == manual) {
      ASSERT_TRUE(manual->AwaitWaiters(1));
    }
    cancel();
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(Is(slept.get(), ErrCanceled));
    EXPECT_EQ(manual->Waiters(), 0u);
    EXPECT_TRUE(source->WaitUntil(ctx, Clock::time_point::max())) << "an ended context waits not at all";
  }
  {
    SCOPED_TRACE("the context's deadline on the same clock");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms, manual);
    auto slept = std::async(std::launch::async, [&, ctx = ctx] { return manual->SleepFor(ctx, 1h); });
    ASSERT_TRUE(manual->AwaitWaiters(1));
    manual->Advance(50ms);
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(Is(slept.get(), ErrDeadlineExceeded));
  }
}

TEST(Context, OnDoneRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(nullptr);
  std::atomic<int> a{0}, b{0};
  ctx->OnDone([&] { a++; });
  uint64_t hb = ctx->OnDone([&] { b++; });
  EXPECT_TRUE(ctx->StopOnDone(hb));
  cancel();
  cancel();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  // Registering on a done context runs at once.
  int c = 0;
  EXPECT_EQ(ctx->OnDone([&] { c++; }), 0u);
  EXPECT_EQ(c, 1);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx->WaitFor(5s));
  t.join();
  EXPECT_TRUE(Is(SleepFor(ctx, 1h), ErrCanceled));
}

// A wait or time-out of Duration::max() means no limit; the far negative
// end means one that has passed.
TEST(Context, HugeWaitsAndTimeoutsDoNotWrapRound) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_TRUE(ctx->WaitFor(Duration::max()));
  t.join();

  auto [forever, stop] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(forever->WaitFor(20ms));
  EXPECT_OK(forever->Err());
  stop();
  EXPECT_TRUE(Is(forever->Err(), ErrCanceled));

  auto [past, stopPast] = WithTimeout(Context::Background(), Duration::min());
  EXPECT_TRUE(Is(past->Err(), ErrDeadlineExceeded));

  BoundedQueue<int> q(1);
  std::thread producer([&q] {
    std::this_thread::sleep_for(50ms);
    q.Offer(7);
  });
  auto got = q.PopFor(Duration::max());
  producer.join();
  ASSERT_OK(got);
  EXPECT_EQ(*got, 7);
}

TEST(Context, DroppedChildLeavesNoCallbackOnParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::weak_ptr<Context> weakChild;
  {
    auto [child, cancelChild] = WithCancel(parent);
    weakChild = child;
  }
  EXPECT_TRUE(weakChild.expired());
  cancel();  // must not touch the destroyed child
  EXPECT_TRUE(parent->Done());
}

TEST(Context, TimerSurvivesLosingTheLastReferenceWhileFiring) {
  // The deadline timer may end up holding the only reference of the context
  // it fires; destroying it must not stall the timer for everyone else.
  auto holder = std::make_shared<ContextPtr>();
  std::atomic<bool> fired{false};
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
    *holder = ctx;
  }
  (*holder)->OnDone([holder, &fired] {
    holder->reset();
    fired = true;
  });
  auto [probe, cancelProbe] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(probe->WaitFor(5s)) << "the deadline timer stopped firing";
  EXPECT_TRUE(fired.load());
}

}  // namespace
}  // namespace base
