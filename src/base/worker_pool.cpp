#include "base/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>

#include "base/thread_annotations.h"
#include "base/threads.h"

namespace base {

const Error ErrPoolBusy = Error::New("任务队列已满");

struct WorkerPool::State {
  State(std::string n, size_t w, size_t q, LoggerPtr l)
      : name(std::move(n)),
        workers(w == 0 ? 1 : w),
        capacity(q == 0 ? 1 : q),
        log(l ? std::move(l) : DefaultLogger()) {}

  const std::string name;
  const size_t workers;
  const size_t capacity;
  const LoggerPtr log;
  Mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  size_t started GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;
  size_t running GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  static void work(const std::shared_ptr<State>& st) {
    for (;;) {
      std::function<void()> task;
      {
        UniqueLock lock(st->mu);
        ++st->idle;
        st->cv.wait(lock.native(), [&] {
          st->mu.AssertHeld();
          return st->closed || !st->queue.empty();
        });
        --st->idle;
        if (st->queue.empty()) return;  // closed and drained
        task = std::move(st->queue.front());
        st->queue.pop_front();
        ++st->running;
      }
      try {
        task();
      } catch (const std::exception& e) {
        st->log->Error("后台任务异常", {{"name", st->name}, {"err", std::string_view(e.what())}});
      } catch (...) {
        st->log->Error("后台任务异常", {{"name", st->name}, {"err", std::string_view("unknown exception")}});
      }
      task = nullptr;
      MutexLock lock(st->mu);
      --st->running;
    }
  }
};

WorkerPool::WorkerPool(std::string name, size_t workers, size_t queue, LoggerPtr log)
    : st_(std::make_shared<State>(std::move(name), workers, queue, std::move(log))) {}

WorkerPool::~WorkerPool() { Close(); }

Error WorkerPool::TryRun(std::function<void()> task) {
  bool startOne = false;
  {
    MutexLock lock(st_->mu);
    if (st_->closed || st_->queue.size() >= st_->capacity) return ErrPoolBusy;
    // A worker is started when no idle one will take the task, up to the
    // pool's size.
    if (st_->idle <= st_->queue.size() && st_->started < st_->workers) {
      ++st_->started;
      startOne = true;
    }
    st_->queue.push_back(std::move(task));
  }
  if (startOne) {
    Error err = StartDetached([st = st_] { State::work(st); });
    if (!err.ok()) {
      MutexLock lock(st_->mu);
      --st_->started;
      // Unless another worker will take it, the task is dropped.
      if (st_->started == 0) {
        st_->queue.clear();
        return err;
      }
    }
  }
  st_->cv.notify_one();
  return {};
}

void WorkerPool::Close() {
  {
    MutexLock lock(st_->mu);
    st_->closed = true;
  }
  st_->cv.notify_all();
}

size_t WorkerPool::Pending() const {
  MutexLock lock(st_->mu);
  return st_->queue.size() + st_->running;
}

}  // namespace base
