// The R7 hand: a request/answer protocol over CAN FD with 29-bit
// identifiers, and the driver built on it.
//
// Identifier layout (BuildCANID): bits 26-28 class (always 0 from the
// controller), bit 25 write flag, bits 21-24 command, bits 13-20
// sub-command, bits 8-12 destination node, bits 3-7 source node, bits 0-2
// zero. Hands use node ids 1 to 31; the controller speaks as node 0.
//
// Every client operation is one transaction inside the session's Do: it
// drains stale frames, sends its request and, unless it is a send-only
// write, waits for the matching answer within the client's time-out.
//
// Thread safety: Client and Driver may be used from several threads; the
// session serialises bus use, the driver's enable lock orders enabling and
// motion.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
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

namespace hands::r7 {

inline constexpr int kJoints = 17;
inline constexpr int kTactileBytes = 72;
inline constexpr uint8_t kProductID = 19;
inline constexpr auto kDefaultTimeout = std::chrono::milliseconds(500);

// Commands and sub-commands.
inline constexpr uint8_t kCmdControl = 1;
inline constexpr uint8_t kCmdTactile = 2;
inline constexpr uint8_t kCmdInfo = 3;
inline constexpr uint8_t kCmdRead = 5;
inline constexpr uint8_t kSubPositions = 1, kSubTorques = 2, kSubSpeeds = 3;
inline constexpr uint8_t kSubEnable = 7, kSubDisable = 8;
inline constexpr uint8_t kSubCurrents = 2, kSubTemperatures = 4;
inline constexpr uint8_t kSubDeviceInfo = 2, kSubNodeID = 4;
inline constexpr uint8_t kSegFirst = 0x10, kSegSecond = 0x11;
inline constexpr uint8_t kSegFirstLen = 61, kSegSecondLen = 11;

uint32_t BuildCANID(bool write, uint8_t cmd, uint8_t sub, uint8_t dst, uint8_t src);
// Keeps bits 13-28, swaps the node ids, clears bits 0-2.
uint32_t ResponseCANID(uint32_t requestID);
// The controller's own request read back: 00 00 with nothing after it, or
// with a byte 2 above 240.
bool IsRequestEcho(std::span<const uint8_t> data);
bool MatchResponse(uint32_t requestID, uint32_t receivedID, std::span<const uint8_t> data);
// The data of a read answer (n, -, status, data...): the status decides
// first, then n bytes must follow; n = 0 gives no data.
base::Result<std::vector<uint8_t>> DecodeReadAnswer(std::span<const uint8_t> answer);
// The 72-byte tactile matrix from the two segment frames (0x10 then 0x11).
base::Result<std::vector<uint8_t>> AssembleTactile(std::span<const uint8_t> first, std::span<const uint8_t> second);

// Byte 2 of every answer.
std::string StatusString(uint8_t status);
// Success for 0, else "设备返回: <text>".
base::Error StatusError(uint8_t status);

// The 18-byte device information.
struct DeviceInfo {
  uint8_t ProductID = 0;
  uint32_t SerialNumber = 0;
  std::array<uint8_t, 3> SoftwareVersion{};
  std::array<uint8_t, 3> HardwareVersion{};
  std::array<uint8_t, 3> StructureVersion{};
  uint8_t NodeID = 0;
  uint8_t HandType = 0;
  uint8_t SensorType = 0;
  uint8_t Origin = 0;
  // "left" for hand type 0, "right" for 1, else "unknown".
  std::string HandSide() const;
};
base::Result<DeviceInfo> DecodeDeviceInfo(std::span<const uint8_t> data);
// Finger 0-4 to sub-command 1-5.
base::Result<uint8_t> TactileSubCommand(int finger);

class Client;
using ClientPtr = std::shared_ptr<Client>;

class Client {
 public:
  Client(canfd::SessionPtr session, uint8_t dst, uint8_t src, base::Duration timeout, base::LoggerPtr logger,
         canlog::Emitter emit, canfd::FrameConfig config);

  base::Error Enable(const base::ContextPtr& ctx);
  base::Error Disable(const base::ContextPtr& ctx);
  base::Error SetPositions(const base::ContextPtr& ctx, const std::array<int16_t, kJoints>& v);
  base::Error SetTorques(const base::ContextPtr& ctx, const std::array<uint16_t, kJoints>& v);
  base::Error SetSpeeds(const base::ContextPtr& ctx, const std::array<uint16_t, kJoints>& v);
  base::Result<std::array<int16_t, kJoints>> GetPositions(const base::ContextPtr& ctx);
  base::Result<std::array<uint16_t, kJoints>> GetCurrents(const base::ContextPtr& ctx);
  base::Result<std::array<uint16_t, kJoints>> GetSpeeds(const base::ContextPtr& ctx);
  base::Result<std::array<int8_t, kJoints>> GetTemperatures(const base::ContextPtr& ctx);
  base::Result<std::vector<uint8_t>> GetTactile(const base::ContextPtr& ctx, int finger);
  base::Result<DeviceInfo> GetDeviceInfo(const base::ContextPtr& ctx);
  base::Result<uint8_t> ReadNodeID(const base::ContextPtr& ctx);

  uint8_t Destination() const { return dst_; }

 private:
  base::Error sendOnly(const base::ContextPtr& ctx, uint8_t sub, std::span<const uint8_t> payload);
  base::Error writeAck(const base::ContextPtr& ctx, uint8_t sub);
  base::Result<std::vector<uint8_t>> readSingle(const base::ContextPtr& ctx, uint8_t cmd, uint8_t sub);
  base::Result<std::vector<uint8_t>> readRaw16(const base::ContextPtr& ctx, uint8_t sub);
  base::Result<canio::Frame> waitOneResponse(canfd::Transport& t, const base::ContextPtr& ctx, uint32_t requestID);
  base::Error sendRequest(canfd::Transport& t, const base::ContextPtr& ctx, uint32_t id,
                          std::span<const uint8_t> payload, const char* buildStep);
  void report(const char* dir, uint32_t id, std::span<const uint8_t> data);

  canfd::SessionPtr session_;
  uint8_t dst_;
  uint8_t src_;
  base::Duration timeout_;
  base::LoggerPtr logger_;
  canlog::Emitter emit_;
  canfd::FrameConfig config_;
};

// The default frame settings: 29-bit identifiers, no bit-rate switch, "dlc" padding.
canfd::FrameConfig DefaultFrameConfig();

// A client on the bus's shared session. A time-out of 0 or less means 500 ms;
// no frame configuration means the default.
ClientPtr NewClient(const canio::BusPtr& bus, uint8_t dst, uint8_t src, base::Duration timeout, base::LoggerPtr logger,
                    canlog::Emitter emit, std::optional<canfd::FrameConfig> config = std::nullopt);
// The same over a given session.
ClientPtr NewClientSession(canfd::SessionPtr session, uint8_t dst, uint8_t src, base::Duration timeout,
                           base::LoggerPtr logger, canlog::Emitter emit,
                           std::optional<canfd::FrameConfig> config = std::nullopt);

class Driver : public driver::HandDriver {
 public:
  Driver(driver::DescriptorPtr desc, ClientPtr client);

  base::Error ClearErrors(const base::ContextPtr& ctx) override;
  base::Error Close() override;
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
  base::Error SetTorque(const base::ContextPtr& ctx, const std::vector<double>& values) override;

  bool Enabled() const { return enabled_.load(); }
  Client& client() { return *client_; }

 private:
  base::Error enableLocked(const base::ContextPtr& ctx);
  base::Error withEnabled(const base::ContextPtr& ctx, const std::function<base::Error()>& op);
  // Joint limits of joint i; an error when the descriptor lacks the joint.
  base::Error checkJoints() const;

  driver::DescriptorPtr desc_;
  ClientPtr client_;
  std::atomic<bool> enabled_{false};
  std::mutex enableMu_;
};

// The driver for a hand at nodeID: source id 0, 500 ms, no logger, default frames.
std::shared_ptr<Driver> NewDriverSession(driver::DescriptorPtr desc, canfd::SessionPtr session, uint8_t nodeID,
                                         canlog::Emitter emit);

// The builder registered under "r7": checks the node id (1 to 31).
base::Result<driver::HandDriverPtr> Build(driver::DescriptorPtr desc, canfd::SessionPtr session,
                                          const std::string& side, uint8_t nodeID, canlog::Emitter emit);

// The identification probe registered under "r7": asks the device info of
// nodes 1 to 31 in turn (source id 0) and takes the first node that answers
// with the R7 product id and its own node id. Hand type 0 is left, 1 right.
std::optional<handreg::Identity> Identify(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                          base::Duration requestLimit, const canlog::Emitter& emit);

}  // namespace hands::r7
