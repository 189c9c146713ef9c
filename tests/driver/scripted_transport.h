// A transport whose answers are scripted per sent frame, with delays, for the
// timing and error edges of the drivers' exchanges.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "canio/bus.h"
#include "canio/errors.h"
#include "canlog/canlog.h"

namespace drivertest {

struct Reply {
  std::chrono::milliseconds delay{0};
  canio::Frame frame;
};

inline canio::Frame F(uint32_t id, std::vector<uint8_t> data) {
  canio::Frame f;
  f.ID = id;
  f.Data = std::move(data);
  return f;
}

class ScriptedTransport : public canio::Transport {
 public:
  using Script = std::function<std::vector<Reply>(const canio::Frame&)>;

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  void FailSends(base::Error err) {
    std::lock_guard lock(mu_);
    sendErr_ = std::move(err);
  }
  // A frame waiting before anything is sent.
  void Preload(canio::Frame f) {
    std::lock_guard lock(mu_);
    pending_.emplace(base::Clock::now(), std::move(f));
  }

  base::Error Send(const base::ContextPtr& ctx, const canio::Frame& f) override {
    if (ctx && ctx->Done()) return ctx->Err();
    std::lock_guard lock(mu_);
    if (!sendErr_.ok()) return sendErr_;
    auto now = base::Clock::now();
    sent_.push_back(f);
    sentAt_.push_back(now);
    if (script_) {
      for (auto& r : script_(f)) pending_.emplace(now + r.delay, std::move(r.frame));
    }
    cv_.notify_all();
    return base::Error();
  }

  base::Result<canio::Frame> TryRead() override {
    std::lock_guard lock(mu_);
    if (!pending_.empty() && pending_.begin()->first <= base::Clock::now()) return popLocked();
    return canio::ErrQueueEmpty;
  }

  base::Result<canio::Frame> ReadOne(const base::ContextPtr& ctx) override {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = base::Clock::now();
      if (!pending_.empty() && pending_.begin()->first <= now) return popLocked();
      if (ctx && ctx->Done()) return ctx->Err();
      // Short slices so that the context's end is seen promptly.
      auto until = now + std::chrono::milliseconds(1);
      if (!pending_.empty() && pending_.begin()->first < until) until = pending_.begin()->first;
      cv_.wait_until(lock, until);
    }
  }

  std::vector<canio::Frame> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<base::Clock::time_point> SentAt() const {
    std::lock_guard lock(mu_);
    return sentAt_;
  }

 private:
  canio::Frame popLocked() {
    auto f = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    return f;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  base::Error sendErr_;
  std::multimap<base::Clock::time_point, canio::Frame> pending_;
  std::vector<canio::Frame> sent_;
  std::vector<base::Clock::time_point> sentAt_;
};

// Records what a driver reports to its emitter.
struct EmitLog {
  struct Item {
    std::string dir;
    uint32_t id;
    std::vector<uint8_t> data;
  };
  std::mutex mu;
  std::vector<Item> items;

  canlog::Emitter Emitter() {
    return [this](const std::string& dir, uint32_t id, bool, std::span<const uint8_t> p) {
      std::lock_guard lock(mu);
      items.push_back({dir, id, {p.begin(), p.end()}});
    };
  }
  std::vector<Item> Take() {
    std::lock_guard lock(mu);
    return items;
  }
  size_t Count(const std::string& dir) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& i : items) n += i.dir == dir;
    return n;
  }
};

inline double MillisSince(base::Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(base::Clock::now() - t).count();
}

}  // namespace drivertest
