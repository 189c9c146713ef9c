// The T6 hand: numbered registers over CAN FD with 29-bit identifiers, and
// the driver built on them.
//
// Identifier (BuildCANID): bits 21-28 device id (2 left, 1 right), bits 13-20
// register, bit 12 write flag, bits 0-11 zero. A read is an empty frame under
// the register's identifier, answered under the same identifier; a write
// carries the content with the write bit set and is not acknowledged.
// Multi-byte values are least significant byte first.
//
// Thread safety: Client and Driver may be used from several threads; the
// session serialises bus use (both tactile registers in one transaction).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "canfd/canfd.h"
#include "canlog/canlog.h"
#include "driver/driver.h"
#include "handreg/handreg.h"

namespace hands::t6 {

inline constexpr int kJoints = 16;
inline constexpr auto kDefaultTimeout = std::chrono::milliseconds(500);

inline constexpr uint8_t kRegDeviceInfo = 0x00;
inline constexpr uint8_t kRegErrors = 0x02;
inline constexpr uint8_t kRegPosition = 0x03;
inline constexpr uint8_t kRegVelocity = 0x04;
inline constexpr uint8_t kRegTargetPos = 0x06;
inline constexpr uint8_t kRegTargetVel = 0x07;
inline constexpr uint8_t kRegTargetTorque = 0x08;
inline constexpr uint8_t kRegTactileBase = 0x09;  // finger f: 0x09 + 2f and 0x0A + 2f
inline constexpr uint8_t kRegTemperature = 0x13;
inline constexpr uint8_t kRegCurrent = 0x15;

uint32_t BuildCANID(uint8_t deviceID, uint8_t reg, bool write);

// A register-level failure whose message is its text ("无效手指索引").
class RegisterError : public base::ErrorRecord {
 public:
  using base::ErrorRecord::ErrorRecord;
};

struct DeviceInfo {
  std::string ProductModel;
  std::string SerialNumber;
  std::string SoftwareVersion;
  std::string HardwareVersion;
  std::string HandSide;  // "right", "left" or "unknown"
  std::vector<uint8_t> UniqueID;
};
base::Result<DeviceInfo> ParseDeviceInfo(std::span<const uint8_t> b);

struct TactileData {
  bool Online = false;
  std::array<uint8_t, 72> Matrix{};
  size_t Seg1Len = 0;  // raw lengths of the two segments used
  size_t Seg2Len = 0;
};
base::Result<TactileData> AssembleTactile(std::span<const uint8_t> seg1, std::span<const uint8_t> seg2);

class Client;
using ClientPtr = std::shared_ptr<Client>;

class Client {
 public:
  Client(canfd::SessionPtr session, uint8_t deviceID, base::Duration timeout, base::LoggerPtr logger,
         canlog::Emitter emit, canfd::FrameConfig config);

  base::Result<DeviceInfo> GetDeviceInfo(const base::ContextPtr& ctx);
  base::Result<std::array<uint8_t, kJoints>> GetErrorStatus(const base::ContextPtr& ctx);
  base::Error ClearErrors(const base::ContextPtr& ctx);
  base::Result<std::array<int16_t, kJoints>> GetCurrentPos(const base::ContextPtr& ctx);
  base::Result<std::array<int16_t, kJoints>> GetCurrentVel(const base::ContextPtr& ctx);
  base::Result<std::array<int16_t, kJoints>> GetMotorCurrent(const base::ContextPtr& ctx);
  base::Result<std::array<uint8_t, kJoints>> GetTemperature(const base::ContextPtr& ctx);
  base::Error SetTargetPos(const base::ContextPtr& ctx, const std::array<int16_t, kJoints>& v);
  base::Error SetTargetVel(const base::ContextPtr& ctx, const std::array<int16_t, kJoints>& v);
  base::Error SetTargetTorque(const base::ContextPtr& ctx, const std::array<uint16_t, kJoints>& v);
  base::Result<TactileData> GetTactile(const base::ContextPtr& ctx, int finger);

  uint8_t DeviceID() const { return dev_; }

 private:
  base::Result<std::vector<uint8_t>> readRegLocked(canfd::Transport& t, const base::ContextPtr& ctx, uint8_t reg);
  base::Result<std::vector<uint8_t>> readReg(const base::ContextPtr& ctx, uint8_t reg);
  base::Error writeReg(const base::ContextPtr& ctx, uint8_t reg, std::span<const uint8_t> content);
  base::Result<std::array<int16_t, kJoints>> readI16(const base::ContextPtr& ctx, uint8_t reg);
  base::Result<std::array<uint8_t, kJoints>> readU8(const base::ContextPtr& ctx, uint8_t reg);

  canfd::SessionPtr session_;
  uint8_t dev_;
  base::Duration timeout_;
  base::LoggerPtr logger_;
  canlog::Emitter emit_;
  canfd::FrameConfig config_;
};

canfd::FrameConfig DefaultFrameConfig();

// Device id 0 means 1; a time-out of 0 or less means 500 ms.
ClientPtr NewClient(const canio::BusPtr& bus, uint8_t deviceID, base::Duration timeout, base::LoggerPtr logger,
                    canlog::Emitter emit, std::optional<canfd::FrameConfig> config = std::nullopt);
ClientPtr NewClientSession(canfd::SessionPtr session, uint8_t deviceID, base::Duration timeout, base::LoggerPtr logger,
                           canlog::Emitter emit, std::optional<canfd::FrameConfig> config = std::nullopt);

class Driver : public driver::HandDriver {
 public:
  Driver(driver::DescriptorPtr desc, ClientPtr client);

  base::Error ClearErrors(const base::ContextPtr& ctx) override;
  base::Error Close() override { return {}; }
  driver::DescriptorPtr Descriptor() const override { return desc_; }
  base::Result<driver::DeviceInfo> DeviceInfo(const base::ContextPtr& ctx) override;
  base::Error Disable(const base::ContextPtr& ctx) override;
  base::Error Enable(const base::ContextPtr& ctx) override;
  base::Error Home(const base::ContextPtr& ctx) override;
  std::string Model() const override { return desc_->model; }
  base::Result<std::vector<double>> ReadState(const base::ContextPtr& ctx, driver::StateKind kind) override;
  base::Result<driver::Tactile> ReadTactile(const base::ContextPtr& ctx, int finger) override;
  base::Error SetJoints(const base::ContextPtr& ctx, const std::string& mode,
                        const std::vector<double>& values) override;
  base::Error SetSpeed(const base::ContextPtr& ctx, const std::vector<double>& values) override;

  Client& client() { return *client_; }

 private:
  driver::DescriptorPtr desc_;
  ClientPtr client_;
};

std::shared_ptr<Driver> NewDriverSession(driver::DescriptorPtr desc, canfd::SessionPtr session, uint8_t deviceID,
                                         canlog::Emitter emit);

// 2 when the side is exactly "left", else 1.
uint8_t t6DeviceID(const std::string& side);

// The builder registered under "t6"; the node id is not used.
base::Result<driver::HandDriverPtr> Build(driver::DescriptorPtr desc, canfd::SessionPtr session,
                                          const std::string& side, uint8_t nodeID, canlog::Emitter emit);

// The identification probe registered under "t6": asks the device info of
// device ids 1 and 2 and takes the first answer, with the side it reports.
std::optional<handreg::Identity> Identify(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                          base::Duration requestLimit, const canlog::Emitter& emit);

}  // namespace hands::t6
