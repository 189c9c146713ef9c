// Simulated CAN FD hands on the bus layer's in-memory channel.
//
// A Channel owns a MemoryLink and any number of hands (fd_hands.h); every
// frame the bus sends reaches every hand, each keeps what is addressed to
// it, and their answers are queued for the bus to receive, in order. Answers
// are produced in the sender's task, so a request's answer is waiting by the
// time the sender starts to wait.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "canio/bus.h"
#include "canio/memory.h"
#include "sim/fd_hands.h"

namespace sim::fd {

WireFrame ToWire(const canio::Frame& f);
canio::Frame FromWire(const WireFrame& w);

class Channel {
 public:
  Channel();
  ~Channel();
  // Puts a hand on the channel; the channel keeps it alive.
  template <class H>
  std::shared_ptr<H> Add(std::shared_ptr<H> hand) {
    std::lock_guard lock(mu_);
    hands_.push_back(hand);
    return hand;
  }
  std::shared_ptr<R7Hand> AddR7(uint8_t node, uint8_t handType = 1) {
    return Add(std::make_shared<R7Hand>(node, handType));
  }
  std::shared_ptr<T6Hand> AddT6(const std::string& side) { return Add(std::make_shared<T6Hand>(side)); }
  std::shared_ptr<T8Hand> AddT8(const std::string& side) { return Add(std::make_shared<T8Hand>(side)); }

  // A CAN FD bus over the channel (one per channel).
  base::Result<canio::BusPtr> Open(canio::Options options = {});
  const std::shared_ptr<canio::MemoryLink>& Link() const { return link_; }
  // The most recent frames the bus has sent (at most kSentKept), oldest
  // first; older ones are dropped so a long-running simulation stays small.
  static constexpr size_t kSentKept = 4096;
  std::vector<canio::Frame> Sent() const;
  void ClearSent();

 private:
  base::Error onSend(const canio::Frame& f);

  std::shared_ptr<canio::MemoryLink> link_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Hand>> hands_;  // guarded by mu_
  std::deque<canio::Frame> sent_;             // guarded by mu_
};

}  // namespace sim::fd
