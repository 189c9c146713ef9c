// The fixed pool behind relayed requests: at most its workers run at once,
// what finds the queue full is refused at once, a throwing task ends only
// itself, a refused thread start is an error.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/threads.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;

base::LoggerPtr Quiet() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, BoundsRunningAndQueuedTasksAndRefusesTheRestAtOnce) {
  base::WorkerPool pool("test", 2, 3, Quiet());
  auto [gate, open] = base::WithCancel(base::Context::Background());
  std::atomic<int> running{0}, most{0}, done{0};
  auto task = [&, gate = gate] {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    gate->Wait();
    --running;
    ++done;
  };
  // Two run, three wait; the sixth and later are refused without waiting.
  for (int i = 0; i < 2; ++i) ASSERT_OK(pool.TryRun(task)) << i;
  ASSERT_TRUE(WaitFor([&] { return running == 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_OK(pool.TryRun(task)) << i;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(base::Is(pool.TryRun(task), base::ErrPoolBusy)) << i;
  EXPECT_EQ(pool.Pending(), 5u);
  open();
  ASSERT_TRUE(WaitFor([&] { return done == 5; }));
  EXPECT_EQ(most.load(), 2);
  ASSERT_TRUE(WaitFor([&] { return pool.Pending() == 0; }));

  // A task that throws ends only itself: the workers go on.
  ASSERT_OK(pool.TryRun([] { throw std::runtime_error("boom"); }));
  ASSERT_OK(pool.TryRun([&] { ++done; }));
  EXPECT_TRUE(WaitFor([&] { return done == 6; }));

  // After Close, queued work still runs, new work is refused.
  pool.Close();
  EXPECT_TRUE(base::Is(pool.TryRun([] {}), base::ErrPoolBusy));
}

TEST(WorkerPoolTest, ARefusedThreadStartIsAnError) {
  base::WorkerPool pool("test", 1, 4, Quiet());
  base::FailThreadStartsForTesting(1);
  base::Error err = pool.TryRun([] {});
  base::FailThreadStartsForTesting(0);
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(base::Is(err, base::ErrPoolBusy));
  EXPECT_EQ(pool.Pending(), 0u);
  // The next start succeeds and the pool works.
  std::atomic<bool> ran{false};
  ASSERT_OK(pool.TryRun([&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

}  // namespace
