// One CAN or CAN FD frame and the data-length rules shared by every backend.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace canio {

using FrameFlags = uint16_t;

inline constexpr FrameFlags FlagExtended = 0x01;  // 29-bit identifier
inline constexpr FrameFlags FlagRemote = 0x02;    // remote request
inline constexpr FrameFlags FlagFD = 0x04;        // CAN FD frame
inline constexpr FrameFlags FlagBRS = 0x08;       // FD bit-rate switch
inline constexpr FrameFlags FlagESI = 0x10;       // FD error state indicator

inline constexpr uint32_t kMaxStandardID = 0x7FF;
inline constexpr uint32_t kMaxExtendedID = 0x1FFFFFFF;

struct Frame {
  uint32_t ID = 0;
  std::vector<uint8_t> Data;
  FrameFlags Flags = 0;
  // Receive time as the backend reports it; 0 on frames built for sending.
  uint64_t TimestampMicros = 0;
  // Local time at which the reader built the frame; zero on frames to send.
  std::chrono::system_clock::time_point ReceivedAt{};

  // True when every bit of f is set.
  bool Has(FrameFlags f) const { return (Flags & f) == f; }
};

// The CAN FD payload lengths, in ascending order.
inline constexpr std::array<uint8_t, 16> kFDLengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// The 4-bit DLC code of a payload length; nullopt for a length outside the FD set.
std::optional<uint8_t> dataLenToDLC(size_t len);
// The payload length of a DLC code; nullopt for codes above 15.
std::optional<size_t> dlcToDataLen(uint8_t dlc);
inline bool IsFDLength(size_t len) { return dataLenToDLC(len).has_value(); }

// A classic data frame with a standard identifier and no flags.
base::Result<Frame> NewFrame(uint32_t id, std::span<const uint8_t> data);
// A CAN FD data frame; flags FlagFD plus FlagExtended/FlagBRS as asked.
base::Result<Frame> NewFDFrame(uint32_t id, std::span<const uint8_t> data, bool extended, bool brs);
// A copy with its own payload (frames are value types, so this is a plain copy;
// kept as a named operation for the places that keep a frame beyond a call).
inline Frame copyFrame(const Frame& f) { return f; }

}  // namespace canio
