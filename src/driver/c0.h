// The two fixed identity queries of classic CAN hands: the C0 device-string
// query and the legacy 64 identity query. The device manager runs them before
// any driver exists, so they take any transport and the identifier to ask.
//
// They take no lock: the caller makes sure nothing else uses the bus
// meanwhile. The emitter may be empty.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "canlog/canlog.h"
#include "driver/driver.h"

namespace driver {

// How long each query listens for its answer.
inline constexpr base::Duration kIdentityWindow = std::chrono::milliseconds(150);

// The text the hand returns to the C0 query: the segments it sent during the
// whole 150 ms window, ordered by segment number, bytes 2 onward of each,
// untrimmed. Fails with "未收到 C0 应答" when no segment came.
base::Result<std::string> QueryDeviceString(const base::ContextPtr& ctx, CANTransport& transport, uint32_t canID,
                                            const canlog::Emitter& emit);

// The 8 bytes of the first 8-byte answer to the 64 query, byte 0 included.
base::Result<std::array<uint8_t, 8>> QueryDeviceIdentity64(const base::ContextPtr& ctx, CANTransport& transport,
                                                           uint32_t canID, const canlog::Emitter& emit);

// Shared by the driver's exchanges.
// Discards every frame waiting in the transport's receive queue.
void drainBus(CANTransport& transport);
// NUL, space, CR, LF and tab removed from both ends.
std::string trimDeviceText(std::string_view s);
// Reports a frame to the emitter, when there is one.
void emitFrame(const canlog::Emitter& emit, const char* dir, const canio::Frame& f);

}  // namespace driver
