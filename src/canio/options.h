// The options record of an open call and the option functions that change it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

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

struct slcanConfig {
  int serialBaud = 115200;
  bool silent = false;
  bool autoRetransmit = true;
  // Data-phase bit rate of the FD variant, in bit/s.
  int dataBitrate = 5000000;
};

struct linuxConfig {
  std::optional<bool> loopback;
  std::optional<bool> recvOwnMsgs;
  std::optional<uint32_t> errFilter;
  std::optional<bool> joinFilters;
  RxTimestamp rxTimestamp = RxTimestampOff;
  int soRcvBuf = 0;
  int soSndBuf = 0;
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
};

struct config {
  TPCANBaudrate bitrate = PCAN_BAUD_1M;
  ReceiveMode receiveMode = ReceiveAuto;
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(1);
  std::chrono::nanoseconds idlePollLimit = std::chrono::milliseconds(20);
  int rxBufferSize = 1024;
  int errBufferSize = 16;
  // How long Close waits for the channel and the reader task. A backend call
  // that never returns (a hung vendor library) must not hold a closer, and
  // whatever lock the closer holds, for ever.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(10);
  LoggerPtr logger = noopLogger();
  slcanConfig slcan;
  linuxConfig linux_;  // "linux" is a predefined macro under GNU extensions
};

using Option = std::function<void(config&)>;

config newDefaultConfig();
config applyOptions(const std::vector<Option>& options);

Option WithReceiveMode(ReceiveMode mode);
Option WithBitrate(TPCANBaudrate bitrate);
Option WithPollInterval(std::chrono::nanoseconds d);
// The longest wait between two looks at an idle backend that offers nothing
// to wait on (the wait doubles from the poll interval while nothing comes).
Option WithIdlePollLimit(std::chrono::nanoseconds d);
Option WithRxBufferSize(int frames);
Option WithErrBufferSize(int errors);
Option WithLogger(LoggerPtr logger);
Option WithSLCAN(int serialBaud, bool silent, bool autoRetransmit);
Option WithSLCANDataBitrate(int bitsPerSecond);
Option WithLinux(linuxConfig cfg);
Option WithCloseTimeout(std::chrono::nanoseconds d);

}  // namespace canio
