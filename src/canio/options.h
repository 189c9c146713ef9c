// The options of an open call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/time_source.h"
#include "canio/logger.h"

namespace canio {

using TPCANBaudrate = uint16_t;
inline constexpr TPCANBaudrate PCAN_BAUD_1M = 0x0014;

enum class ReceiveMode { ReceiveAuto = 0, ReceivePolling = 1, ReceiveEvent = 2 };
inline constexpr ReceiveMode ReceiveAuto = ReceiveMode::ReceiveAuto;
inline constexpr ReceiveMode ReceivePolling = ReceiveMode::ReceivePolling;
inline constexpr ReceiveMode ReceiveEvent = ReceiveMode::ReceiveEvent;

enum class RxTimestamp { RxTimestampOff = 0, RxTimestampSocket = 1, RxTimestampSocketNS = 2, RxTimestampHardware = 3 };
inline constexpr RxTimestamp RxTimestampOff = RxTimestamp::RxTimestampOff;
inline constexpr RxTimestamp RxTimestampSocket = RxTimestamp::RxTimestampSocket;
inline constexpr RxTimestamp RxTimestampSocketNS = RxTimestamp::RxTimestampSocketNS;
inline constexpr RxTimestamp RxTimestampHardware = RxTimestamp::RxTimestampHardware;

enum class FilterMode { FilterStandard = 0, FilterExtended = 1 };
inline constexpr FilterMode FilterStandard = FilterMode::FilterStandard;
inline constexpr FilterMode FilterExtended = FilterMode::FilterExtended;

// Serial-line (SLCAN) adapters.
struct SLCANOptions {
  // The serial line's rate, in bit/s.
  int serialBaud = 115200;
  // Listen only: the adapter neither acknowledges nor sends frames.
  bool silent = false;
  // The adapter sends a frame again when it was not acknowledged.
  bool autoRetransmit = true;
  // Data-phase bit rate of the FD variant, in bit/s.
  int dataBitrate = 5000000;
};

// Socket options of a SocketCAN channel; an unset one keeps the kernel's
// setting.
struct LinuxOptions {
  std::optional<bool> loopback{};       // CAN_RAW_LOOPBACK
  std::optional<bool> recvOwnMsgs{};    // CAN_RAW_RECV_OWN_MSGS
  std::optional<uint32_t> errFilter{};  // CAN_RAW_ERR_FILTER mask
  std::optional<bool> joinFilters{};    // CAN_RAW_JOIN_FILTERS
  RxTimestamp rxTimestamp = RxTimestampOff;
  // SO_RCVBUF and SO_SNDBUF, in bytes; 0 keeps the kernel's size.
  int soRcvBuf = 0;
  int soSndBuf = 0;
  // SO_RCVTIMEO and SO_SNDTIMEO; 0 keeps them off.
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
};

// How a bus is opened. Every field has a working default.
struct Options {
  // The nominal bit rate as a PCAN baud-rate code (PCAN_BAUD_1M: 1 Mbit/s).
  // A SocketCAN interface's bit rates are set when it is brought up.
  TPCANBaudrate bitrate = PCAN_BAUD_1M;
  // How the reader task learns of frames; ReceiveEvent fails where a channel
  // offers no events.
  ReceiveMode receiveMode = ReceiveAuto;
  // The reader's pause after a drain that found frames, the first wait of a
  // backend polled while idle, and the wait after a read error.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(1);
  // The longest wait between two looks at an idle backend that offers nothing
  // to wait on (the wait doubles from the poll interval while nothing comes).
  std::chrono::nanoseconds idlePollLimit = std::chrono::milliseconds(20);
  // The receive queue's capacity, in frames (at least 1).
  int rxBufferSize = 1024;
  // The reader error queue's capacity, in errors (at least 1).
  int errBufferSize = 16;
  // How long Close waits for the channel and the reader task. A backend call
  // that never returns (a hung vendor library) must not hold a closer, and
  // whatever lock the closer holds, for ever.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(10);
  // The clock the close limit is counted on; null: the steady clock. (The
  // reader's waits on descriptors count the kernel's time.)
  base::TimeSourcePtr clock{};
  // Receives the layer's few notices. Null: they are dropped.
  LoggerPtr logger = noopLogger();
  SLCANOptions slcan{};
  LinuxOptions linux_{};  // "linux" is a predefined macro under GNU extensions
};

// The options as a bus uses them: a null logger becomes the no-op logger.
Options resolveOptions(Options options);

}  // namespace canio
