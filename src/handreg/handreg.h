// The builder registry: gives the right hand driver for a model descriptor.
// Classic models ("family": "can") get the descriptor-driven generic driver;
// CAN FD models get the driver registered under their descriptor's adapter
// key ("r7", "t6", "t8"), each CAN FD driver registering itself with
// Register when it is linked in.
//
// Thread safety: Build and Register may be called from any thread; the
// registry is meant to be filled at start and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "canfd/canfd.h"
#include "canlog/canlog.h"
#include "driver/driver.h"

namespace handreg {

// The constructor of a CAN FD driver: (descriptor, session, side, node ID,
// emitter).
using canfdBuilder = std::function<base::Result<driver::HandDriverPtr>(
    driver::DescriptorPtr desc, canfd::SessionPtr session, const std::string& side, uint8_t nodeID,
    canlog::Emitter emit)>;

// Registers (or replaces) the builder of an adapter key.
void Register(const std::string& adapterKey, canfdBuilder builder);

// The adapter keys that have a builder, in ascending order.
std::vector<std::string> RegisteredAdapters();

// The driver for a descriptor. A classic model is driven over bus (session
// unused); a CAN FD model through session (bus unused). Sends nothing itself.
// The emitter is called for every frame the driver exchanges and may be empty.
base::Result<driver::HandDriverPtr> Build(const driver::DescriptorPtr& desc, const driver::CANTransportPtr& bus,
                                          const canfd::SessionPtr& session, const std::string& side,
                                          uint8_t nodeID, const canlog::Emitter& emit);

}  // namespace handreg
