// Simulated hands as a transport source: each one sits alone on an
// in-memory bus that the manager discovers beside the hardware adapters and
// then probes and identifies exactly like a real bus, so every
// identification frame shows up in the CAN log.
//
// Thread safety: ParseSimulatedHands is a pure function; a simSource may be
// opened from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "canfd/canfd.h"
#include "canio/bus.h"
#include "model/registry.h"

namespace sim {
class Hand;
class Channel;
namespace fd {
class Hand;
class Channel;
}  // namespace fd
}  // namespace sim

namespace device {

// One simulated hand: a model of the catalogue, a side, and for R7 the node
// id it answers as.
struct SimulatedHand {
  std::string model;
  std::string side = "right";
  uint8_t nodeID = 0;  // R7 only; 1 to 31

  bool operator==(const SimulatedHand&) const = default;
};

// Default node id of a simulated R7.
inline constexpr uint8_t kDefaultSimulatedR7Node = 1;

// Parses a comma-separated list of entries MODEL[:SIDE], where SIDE is
// "left" or "right" (default "right") and an R7 may carry "@NODE" after its
// model or its side ("R7@5:left", "R7:left@5"). Model names are matched
// without regard to case against the registry. The first bad entry fails the
// whole list with a reason naming it.
base::Result<std::vector<SimulatedHand>> ParseSimulatedHands(const model::Registry& registry, std::string_view list);
base::Result<SimulatedHand> ParseSimulatedHand(const model::Registry& registry, std::string_view entry);

// The bus of one simulated hand. The hand lives as long as the source; each
// Open puts it on a fresh in-memory channel (a closed channel cannot be
// reopened), so reconnecting finds the same hand in the same state.
class simSource {
 public:
  static base::Result<std::shared_ptr<simSource>> New(const model::Registry& registry, const SimulatedHand& hand);
  ~simSource();

  const SimulatedHand& Spec() const { return spec_; }
  bool IsFD() const { return fd_ != nullptr; }
  // Opens a bus to the hand; for a CAN FD hand also the session that owns it.
  base::Result<canio::BusPtr> Open(canfd::SessionPtr* session);

 private:
  simSource() = default;

  SimulatedHand spec_;
  std::shared_ptr<sim::Hand> classic_;
  std::shared_ptr<sim::fd::Hand> fd_;
  std::mutex mu_;
  std::shared_ptr<sim::Channel> classicChannel_;   // guarded by mu_
  std::shared_ptr<sim::fd::Channel> fdChannel_;    // guarded by mu_
};

}  // namespace device
