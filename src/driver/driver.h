// The hand driver interface: the one object through which the API, gesture
// playback, the dance engine and the device manager operate a hand, and the
// result records drivers return.
//
// Values crossing this interface are fractions 0 to 1 of a range; drivers
// clamp values outside it. An operation a model lacks returns
// ErrUnsupported (possibly wrapped).
//
// Thread safety: a driver may be called from several threads at once; each
// driver serialises its own bus exchanges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "canio/bus.h"
#include "driver/errors.h"
#include "model/descriptor.h"

namespace driver {

// A measured quantity. Descriptors declare, and requests name, each one by
// its text: "position", "speed", "acceleration", "torque", "current",
// "voltage", "temperature", "error", "normalForce", "proximity".
enum class StateKind {
  kPosition,
  kSpeed,
  kAcceleration,
  kTorque,
  kCurrent,
  kVoltage,
  kTemperature,
  kError,
  kNormalForce,
  kProximity,
};

std::string_view StateKindName(StateKind kind);
// The kind whose text is exactly name; nullopt for any other text.
std::optional<StateKind> StateKindFromName(std::string_view name);

// "read" or "write".
using CANCommandOperation = std::string;

inline constexpr const char* kOperationRead = "read";
inline constexpr const char* kOperationWrite = "write";

// The identity of a hand; a member the hand does not report stays empty or 0.
struct DeviceInfo {
  std::string Model;
  std::string SerialNumber;
  std::string SoftwareVersion;
  std::string HardwareVersion;
  std::string HandSide;
  int64_t NodeID = 0;
  std::string VoltageRange;
  std::string MCUUID;
  std::string DeviceUID;
  std::string Protocol;
  std::string ProtocolVersion;
  std::string InterfaceHardwareVersion;
  std::string AdapterHardwareVersion;
  std::string ControlHardwareVersion;
  std::string BootloaderVersion;
  std::string MechanicalVersion;
  std::string BuildTime;
  std::string SupportedInterfaces;

  bool operator==(const DeviceInfo&) const = default;
};

// One tactile sensor reading: Rows x Cols cells in Data.
struct Tactile {
  int64_t Finger = 0;
  int64_t SensorID = 0;
  std::string SensorType;
  std::string Name;
  std::string Unit;
  int64_t TotalLength = 0;
  int64_t Flags = 0;
  int64_t Rows = 0;
  int64_t Cols = 0;
  bool Online = false;
  std::optional<std::vector<int64_t>> Data;

  bool operator==(const Tactile&) const = default;
};

struct CANCommandFrame {
  uint32_t ID = 0;
  std::vector<int> Data;  // payload bytes, 0 to 255

  bool operator==(const CANCommandFrame&) const = default;
};

// The outcome of a function-code command. Frames is absent when no frame was
// collected and empty when the command expects no reply.
struct CANCommandResult {
  std::string CommandID;
  uint8_t Code = 0;
  std::optional<std::vector<CANCommandFrame>> Frames;
  std::string Text;

  bool operator==(const CANCommandResult&) const = default;
};

using DescriptorPtr = std::shared_ptr<const model::Descriptor>;

// What may be asked of a hand without moving it: its identity and its
// readings. A device lease hands out only this side; the operations that
// move a hand or change its force or limits are on HandDriver, which only
// the motion arbiter obtains (it admits each one, and refuses them while
// the stop is latched).
class HandReader {
 public:
  virtual ~HandReader() = default;

  virtual DescriptorPtr Descriptor() const = 0;
  virtual base::Result<driver::DeviceInfo> DeviceInfo(const base::ContextPtr& ctx) = 0;
  virtual std::string Model() const = 0;
  // "position": one fraction per joint in descriptor order; other kinds: the
  // values the descriptor declares for that kind.
  virtual base::Result<std::vector<double>> ReadState(const base::ContextPtr& ctx, StateKind kind) = 0;
  virtual base::Result<Tactile> ReadTactile(const base::ContextPtr& ctx, int finger) = 0;
};

using HandReaderPtr = std::shared_ptr<HandReader>;

class HandDriver : public HandReader {
 public:
  virtual base::Error ClearErrors(const base::ContextPtr& ctx) = 0;
  // Releases what the driver holds; the bus stays with its owner.
  virtual base::Error Close() = 0;
  virtual base::Error Disable(const base::ContextPtr& ctx) = 0;
  virtual base::Error Enable(const base::ContextPtr& ctx) = 0;
  virtual base::Error Home(const base::ContextPtr& ctx) = 0;
  virtual base::Error SetJoints(const base::ContextPtr& ctx, const std::string& mode,
                                const std::vector<double>& values) = 0;
  virtual base::Error SetSpeed(const base::ContextPtr& ctx, const std::vector<double>& values) = 0;

  // The operations not every model has; a driver that lacks one keeps the
  // default, which answers ErrUnsupported.

  // Torque limits as fractions, like SetSpeed.
  virtual base::Error SetTorque(const base::ContextPtr& ctx, const std::vector<double>& values);
  // Whether WriteState can do anything on this driver, so that a caller can
  // refuse a request for lack of the feature before it looks at the request.
  virtual bool WritesState() const { return false; }
  // Writes values into a state kind starting at offset.
  virtual base::Error WriteState(const base::ContextPtr& ctx, StateKind kind, int offset,
                                 const std::vector<double>& values);
  // A raw function-code command declared by the descriptor.
  virtual base::Result<CANCommandResult> ExecuteCANCommand(const base::ContextPtr& ctx, const std::string& commandID,
                                                           const CANCommandOperation& operation,
                                                           const std::vector<int64_t>& values);
};

using HandDriverPtr = std::shared_ptr<HandDriver>;

// The three bus operations a classic driver needs; a canio::Bus is one,
// tests may substitute another.
using CANTransport = canio::Transport;
using CANTransportPtr = std::shared_ptr<CANTransport>;

}  // namespace driver
