// Simulated hands as an adapter plug-in of the device manager: each one sits
// alone on an in-memory bus that the manager adds beside the hardware
// adapters and then probes and identifies exactly like a real bus, so every
// identification frame shows up in the CAN log.
//
// This is a library of its own (device_sim): the controller links it for
// --simulate, tests link it for their hands; the manager itself knows
// nothing of simulation.
//
// Thread safety: ParseSimulatedHands is a pure function; the adapters may be
// opened from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "device/device.h"
#include "model/registry.h"

namespace device {

inline constexpr const char* kBackendSim = "sim";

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

// Simulated hands, each on its own in-memory bus, added beside the hardware
// as "sim0", "sim1", ... (backend "sim", id path "sim/0", ...) in list order.
// The hands are made when the manager is built (one that cannot be made is
// logged and left out) and live as long as the manager; reconnecting finds
// the same hand in the same state. The plug-in is named kBackendSim.
NamedAdapterPlugin SimulatedHandsPlugin(std::vector<SimulatedHand> hands);

}  // namespace device
