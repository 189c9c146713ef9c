// SLCAN: the line-oriented ASCII protocol of serial CAN adapters (CANable and
// its CAN FD extension). One frame per record, ended by a carriage return:
//   t/r/d/b (upper case: extended id), 3 or 8 hex id digits, one length digit
//   (the DLC code for FD), then two hex digits per payload byte.
//
// Thread safety: a backend's reads (the bus's reader task) and writes (any
// sender) may run at the same time; each side has its own lock, and close
// takes the write lock so it never cuts a record in half.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "canio/bus.h"

namespace canio {

inline constexpr size_t kMaxSLCANRecord = 138;  // "d" + 8 id digits + DLC + 128 data digits

// A serial port as the SLCAN backend uses it.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual base::Error Close() = 0;
  // Up to n bytes; 0 bytes and no error when the read timeout passed.
  virtual base::Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  virtual base::Error ResetInputBuffer() = 0;
  virtual base::Error ResetOutputBuffer() = 0;
  virtual base::Error SetReadTimeout(base::Duration d) = 0;
  virtual base::Result<size_t> Write(const uint8_t* buf, size_t n) = 0;
  // The descriptor that turns readable when bytes arrive, for the bus reader
  // to sleep on; -1 when there is none (the reader then polls). It must stay
  // open until Close.
  virtual int Descriptor() { return -1; }
};

// A termios serial port in raw mode at baud (8N1, no flow control).
base::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name, int baud);

base::Result<std::string> encodeSLCANFrame(const Frame& frame);
// Parses one record without its carriage return.
base::Result<Frame> parseSLCANFrame(std::string_view record);

// The backend over an open port whose adapter channel is already open.
std::unique_ptr<Backend> newSLCANBackend(std::unique_ptr<SerialPort> port, std::string portName);

// Opens the port at the options' serialBaud, configures the adapter (bit
// rates, silent mode, automatic retransmission) and opens its channel.
base::Result<BusPtr> OpenSLCAN(const std::string& portName, Options options = {});
base::Result<BusPtr> OpenSLCANFD(const std::string& portName, Options options = {});

// The adapter commands the opening sequence writes, each without its
// carriage return, in order.
base::Result<std::vector<std::string>> slcanOpenCommands(const Options& cfg, bool fd);

}  // namespace canio
