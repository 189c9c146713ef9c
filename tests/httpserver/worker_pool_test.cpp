// The pool that runs handlers: what counts as a task waiting for a worker,
// which is what a worker keeping a quick client's connection makes way for.
#include "httpserver/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Tasks that block until opened, counting how many have started.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lk(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    };
  }
  bool WaitStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return started_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool open_ = false;
};

// Below the cap every task gets a thread at once, a new one or an idle
// one: none of them waits, even before its thread has taken it.
TEST(WorkerPoolTest, TasksWithAThreadOnItsWayDoNotWait) {
  Gate gate, again;  // outlive the pool's threads
  httpserver::WorkerPool pool(0, 0);
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(pool.Submit(gate.Task()));
    EXPECT_FALSE(pool.HasQueued()) << "task " << i << " has a thread being started for it";
  }
  ASSERT_TRUE(gate.WaitStarted(32));
  gate.Open();
  // Most of the 32 threads are idle by now (they wait a minute for work).
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(pool.Submit(again.Task()));
    EXPECT_FALSE(pool.HasQueued()) << "task " << i << " went to an idle worker";
  }
  ASSERT_TRUE(again.WaitStarted(16));
  again.Open();
}

// At the cap a task waits for a running one to end: that is what a worker
// keeping a connection gives way to. Beyond the queue, Submit refuses.
TEST(WorkerPoolTest, AtTheCapTasksWait) {
  Gate gate;
  httpserver::WorkerPool pool(1, 2);
  ASSERT_TRUE(pool.Submit(gate.Task()));
  ASSERT_TRUE(gate.WaitStarted(1));
  EXPECT_FALSE(pool.HasQueued());
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.HasQueued());
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; })) << "the queue holds two";
  EXPECT_TRUE(pool.HasQueued());
  gate.Open();
  pool.StopAndWait();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(pool.HasQueued());
}

}  // namespace
