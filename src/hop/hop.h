// HOP: the request/answer protocol of the T8 hand over CAN FD.
//
// A request goes out under one 11-bit identifier; the answer comes back under
// one of a few answer identifiers, split into as many frames as its length
// needs. Data is addressed by a main index (MI, 7 bits) and a sub-index (SI,
// a byte offset inside the main index's block).
//
// Frame body: byte 0 = RTS flag (bit 7) | MI, byte 1 = SI, byte 2 = EDL (the
// number of data bytes that follow, at most 61), then the data; anything after
// the data is padding.
//
// Errors travel unwrapped: bus and context errors as the transport gives
// them, ProtocolError for malformed traffic and DeviceError for a refusal by
// the hand, so callers tell them apart by type (base::As).
//
// Thread safety: a Client keeps no state between exchanges and may be shared;
// every exchange holds the session's token for its whole duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "canfd/canfd.h"
#include "canlog/canlog.h"

namespace hop {

inline constexpr int kMaxEDL = 61;
inline constexpr uint8_t kRTSFlag = 0x80;
inline constexpr uint8_t kErrorMI = 0x4F;  // 'O': the hand's error report
inline constexpr uint8_t kProductInfoMI = 0x41;
inline constexpr size_t kProductInfoLen = 225;
inline constexpr uint8_t kSensorInfoMI = 0x31;
inline constexpr uint8_t kSensorSelectSI = 0x2D;
inline constexpr uint8_t kSensorDataMI[3] = {0x32, 0x33, 0x34};

// Malformed traffic: "hop protocol: <reason>".
class ProtocolError : public base::ErrorRecord {
 public:
  explicit ProtocolError(std::string reason);
  std::string Reason;
};
base::Error NewProtocolError(std::string reason);

// The hand refused a request.
class DeviceError : public base::ErrorRecord {
 public:
  DeviceError(uint8_t mi, uint8_t si, uint8_t index, uint8_t code);
  uint8_t MI;
  uint8_t SI;
  uint8_t Index;
  uint8_t Code;
};
base::Error NewDeviceError(uint8_t mi, uint8_t si, uint8_t index, uint8_t code);
// "sub-index does not exist or is out of range", "illegal data value" or
// "unknown device error".
std::string DeviceErrorDescription(uint8_t code);

// One decoded frame body.
struct Fragment {
  uint8_t MI = 0;
  bool RTS = false;
  uint8_t SI = 0;
  std::vector<uint8_t> Data;  // the EDL data bytes, padding removed
};

// A read request: MI (with RTS as asked), SI, the number of bytes wanted.
std::vector<uint8_t> EncodeRead(uint8_t mi, uint8_t si, uint8_t count, bool rts);
// A write request; more than 61 data bytes fail.
base::Result<std::vector<uint8_t>> EncodeWrite(uint8_t mi, uint8_t si, std::span<const uint8_t> data);
// A frame body; the failures are ProtocolErrors.
base::Result<Fragment> Decode(std::span<const uint8_t> frame);

// Collects the fragments of one answer.
class Assembler {
 public:
  Assembler(uint8_t mi, uint8_t si, bool rts, size_t expected);
  base::Error Add(const Fragment& f);
  bool Complete() const { return data_.size() >= expected_; }
  const std::vector<uint8_t>& Bytes() const { return data_; }

 private:
  uint8_t mi_;
  bool rts_;
  unsigned nextSI_;
  size_t expected_;
  std::vector<uint8_t> data_;
};

// The product information (MI 0x41, 225 bytes of fixed-width texts).
struct ProductInfo {
  std::string Model;
  std::string VoltageRange;
  std::string MCUUID;
  std::string DeviceUID;
  std::string Protocol;
  std::string ProtocolVersion;
  std::string InterfaceHardwareVersion;
  std::string AdapterHardwareVersion;
  std::string ControlHardwareVersion;
  std::string BootloaderVersion;
  std::string SoftwareVersion;
  std::string MechanicalVersion;
  std::string BuildTime;
  std::string SupportedInterfaces;
  std::string HandSide;
  bool operator==(const ProductInfo&) const = default;
};
// Fields past the end of b come out empty.
ProductInfo ParseProductInfo(std::span<const uint8_t> b);
// A fixed-width text with trailing NUL bytes removed and surrounding white
// space trimmed.
std::string cleanASCII(std::span<const uint8_t> b);

// The description of the selected tactile sensor (block MI 0x31).
struct SensorInfo {
  std::string Type;  // "NO_SENSOR" when the channel has none
  std::string Unit;
  uint16_t TotalLength = 0;
  uint8_t Selected = 0;
  uint8_t Rows = 0;
  uint8_t Cols = 0;
  uint16_t Flags = 0;
  bool operator==(const SensorInfo&) const = default;
};
inline constexpr const char* kNoSensor = "NO_SENSOR";

struct SensorReading {
  SensorInfo Info;
  std::vector<uint8_t> Data;
};

struct ProductInfoAnswer {
  hop::ProductInfo Info;
  uint32_t ResponseID = 0;  // identifier of the frame that completed the answer
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

class Client {
 public:
  // A time-out of 0 or less means 500 ms.
  Client(canfd::SessionPtr session, base::Duration timeout, canlog::Emitter emit, uint32_t requestID,
         std::vector<uint32_t> responseIDs);

  // count bytes at MI/SI; a count of 0 gives an empty result without any exchange.
  base::Result<std::vector<uint8_t>> Read(const base::ContextPtr& ctx, uint8_t mi, uint8_t si, uint8_t count, bool rts);
  // Writes up to 61 bytes; the hand answers with the bytes written.
  base::Error Write(const base::ContextPtr& ctx, uint8_t mi, uint8_t si, std::span<const uint8_t> data);
  base::Result<hop::ProductInfo> ProductInfo(const base::ContextPtr& ctx);
  base::Result<ProductInfoAnswer> ProductInfoWithResponseID(const base::ContextPtr& ctx);
  base::Result<hop::SensorInfo> SensorInfo(const base::ContextPtr& ctx);
  // Selects the sensor and reads its description and data, in one transaction.
  base::Result<SensorReading> SensorData(const base::ContextPtr& ctx, uint8_t sensor);

  std::string String() const;
  uint32_t RequestID() const { return requestID_; }
  const std::vector<uint32_t>& ResponseIDs() const { return responseIDs_; }

 private:
  struct answer {
    std::vector<uint8_t> data;
    uint32_t id = 0;
  };
  // One request and its complete answer; the caller holds the token.
  base::Result<answer> exchangeLocked(canfd::Transport& t, const base::ContextPtr& ctx,
                                      std::span<const uint8_t> request, uint8_t mi, uint8_t si, bool rts,
                                      size_t expected);
  base::Result<std::vector<uint8_t>> readLocked(canfd::Transport& t, const base::ContextPtr& ctx, uint8_t mi,
                                                uint8_t si, uint8_t count, bool rts);
  base::Error writeLocked(canfd::Transport& t, const base::ContextPtr& ctx, uint8_t mi, uint8_t si,
                          std::span<const uint8_t> data);
  base::Result<hop::SensorInfo> sensorInfoLocked(canfd::Transport& t, const base::ContextPtr& ctx);
  bool isResponseID(uint32_t id) const;

  canfd::SessionPtr session_;
  base::Duration timeout_;
  canlog::Emitter emit_;
  uint32_t requestID_;
  std::vector<uint32_t> responseIDs_;
  canfd::FrameConfig frameConfig_;
};

ClientPtr NewClient(canfd::SessionPtr session, base::Duration timeout, canlog::Emitter emit, uint32_t requestID,
                    std::vector<uint32_t> responseIDs);

}  // namespace hop
