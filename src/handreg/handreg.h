// The builder registry: gives the right hand driver for a model descriptor.
// Classic models ("family": "can") get the descriptor-driven generic driver;
// CAN FD models get the driver registered under their descriptor's adapter
// key ("r7", "t6", "t8"), each CAN FD driver registering itself with
// Register when it is linked in.
//
// Beside its builder, each CAN FD family registers its identification probe
// (RegisterProbe): how to tell whether one of its hands answers on a bus.
// The device manager asks the probes in turn without knowing the families.
//
// Thread safety: Build and Register may be called from any thread; the
// registry is meant to be filled at start and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "canfd/canfd.h"
#include "canlog/canlog.h"
#include "driver/driver.h"

namespace handreg {

// The constructor of a CAN FD driver: (descriptor, session, side, node ID,
// emitter).
using canfdBuilder =
    std::function<base::Result<driver::HandDriverPtr>(driver::DescriptorPtr desc, canfd::SessionPtr session,
                                                      const std::string& side, uint8_t nodeID, canlog::Emitter emit)>;

// Registers (or replaces) the builder of an adapter key.
void Register(const std::string& adapterKey, canfdBuilder builder);

// The adapter keys that have a builder, in ascending order.
std::vector<std::string> RegisteredAdapters();

// The driver for a descriptor. A classic model is driven over bus (session
// unused); a CAN FD model through session (bus unused). Sends nothing itself.
// The emitter is called for every frame the driver exchanges and may be empty.
base::Result<driver::HandDriverPtr> Build(const driver::DescriptorPtr& desc, const driver::CANTransportPtr& bus,
                                          const canfd::SessionPtr& session, const std::string& side, uint8_t nodeID,
                                          const canlog::Emitter& emit);

// What an identification probe found.
struct Identity {
  std::string model;
  std::string side = "unknown";  // "left", "right" or "unknown"
  uint8_t nodeID = 0;
};

// Asks whether a hand of the family answers on the session, each request
// waiting at most requestLimit; nullopt when none does. ctx is never null,
// and the probe gives up as soon as it ends. The emitter may be empty.
using canfdProbe = std::function<std::optional<Identity>(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                                         base::Duration requestLimit, const canlog::Emitter& emit)>;

// Registers (or replaces) the probe of an adapter key. Probes are asked in
// ascending rank (ties by key); the one whose hintModels hold the model the
// bus had before is asked first.
void RegisterProbe(const std::string& adapterKey, int rank, std::vector<std::string> hintModels, canfdProbe probe);

// The probes in the order to ask them on a bus whose hand was hint (empty:
// none known).
std::vector<canfdProbe> ProbesFor(std::string_view hint);

}  // namespace handreg
