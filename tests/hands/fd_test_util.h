// Helpers of the CAN FD hand tests: a scripted transport, bounded contexts
// and the built-in descriptors.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "canfd/canfd.h"
#include "config/descriptors.h"

namespace fdtest {

// A transport whose answers come from a script: every frame sent is recorded
// and passed to the script, whose frames are then queued for reading.
class ScriptTransport : public canio::Transport {
 public:
  using Script = std::function<std::vector<canio::Frame>(const canio::Frame& sent)>;
  explicit ScriptTransport(Script script = nullptr) : script_(std::move(script)) {}

  base::Result<canio::Frame> ReadOne(const base::ContextPtr& ctx) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto f = std::move(queue_.front());
        queue_.pop_front();
        return f;
      }
      if (ctx && ctx->Done()) return ctx->Err();
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  base::Error Send(const base::ContextPtr&, const canio::Frame& frame) override {
    std::vector<canio::Frame> out;
    if (script_) out = script_(frame);
    std::lock_guard lock(mu_);
    sent_.push_back(frame);
    for (auto& f : out) queue_.push_back(std::move(f));
    cv_.notify_all();
    return {};
  }
  base::Result<canio::Frame> TryRead() override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return canio::ErrQueueEmpty;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    return f;
  }
  void Queue(canio::Frame f) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
    cv_.notify_all();
  }
  std::vector<canio::Frame> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<canio::Frame> queue_;
  std::vector<canio::Frame> sent_;
};

inline canio::Frame FD(uint32_t id, std::vector<uint8_t> data, bool ext) {
  canio::Frame f;
  f.ID = id;
  f.Data = std::move(data);
  f.Flags = canio::FlagFD | (ext ? canio::FlagExtended : 0);
  return f;
}

// Every test operation is bounded.
inline base::ContextPtr Ctx(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  static std::vector<base::CancelFunc> keep;  // cancel functions live as long as the test binary
  auto [c, cancel] = base::WithTimeout(base::Context::Background(), limit);
  keep.push_back(cancel);
  return c;
}

inline std::shared_ptr<const model::Descriptor> Descriptor(const std::string& name) {
  static auto reg = config::LoadRegistry();
  if (!reg.ok()) return nullptr;
  return (*reg)->Get(name);
}

// Polls cond until it holds or the limit passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace fdtest
