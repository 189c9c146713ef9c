#include "canio/options.h"

namespace canio {

config newDefaultConfig() { return config{}; }

config applyOptions(const std::vector<Option>& options) {
  config cfg = newDefaultConfig();
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  if (!cfg.logger) cfg.logger = noopLogger();
  return cfg;
}

Option WithReceiveMode(ReceiveMode mode) {
  return [mode](config& c) { c.receiveMode = mode; };
}
Option WithBitrate(TPCANBaudrate bitrate) {
  return [bitrate](config& c) { c.bitrate = bitrate; };
}
Option WithPollInterval(std::chrono::nanoseconds d) {
  return [d](config& c) { c.pollInterval = d; };
}
Option WithIdlePollLimit(std::chrono::nanoseconds d) {
  return [d](config& c) { c.idlePollLimit = d; };
}
Option WithRxBufferSize(int frames) {
  return [frames](config& c) { c.rxBufferSize = frames; };
}
Option WithErrBufferSize(int errors) {
  return [errors](config& c) { c.errBufferSize = errors; };
}
Option WithLogger(LoggerPtr logger) {
  return [logger](config& c) { c.logger = logger; };
}
Option WithSLCAN(int serialBaud, bool silent, bool autoRetransmit) {
  return [=](config& c) {
    c.slcan.serialBaud = serialBaud;
    c.slcan.silent = silent;
    c.slcan.autoRetransmit = autoRetransmit;
  };
}
Option WithSLCANDataBitrate(int bitsPerSecond) {
  return [bitsPerSecond](config& c) { c.slcan.dataBitrate = bitsPerSecond; };
}
Option WithLinux(linuxConfig cfg) {
  return [cfg](config& c) { c.linux_ = cfg; };
}
Option WithCloseTimeout(std::chrono::nanoseconds d) {
  return [d](config& c) { c.closeTimeout = d; };
}

}  // namespace canio
