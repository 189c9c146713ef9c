// GenericCANDriver: drives every classic CAN hand ("family": "can") from its
// model descriptor alone. Joint motion and speed use the descriptor's control
// frames; positions are read back by sending each control frame's command
// code alone; every other state, tactile data, identity, torque limits and
// clearing faults use the declared function codes.
//
// Thread safety: all operations may be called from any thread. mu_
// serialises every exchange with the hand so that no other operation sends
// or reads between a query and its reply; it is one lock per bus, shared by
// the drivers of all hands on that bus. A reply is a frame under the hand's
// own identifier; other frames read meanwhile are logged and dropped. Model,
// Descriptor, Enable, Disable, Home and Close take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "canlog/canlog.h"
#include "driver/driver.h"

namespace driver {

// How long a position query waits for its echo.
inline constexpr base::Duration kPositionReplyTimeout = std::chrono::milliseconds(200);
// The reply limit of a function code that declares none.
inline constexpr base::Duration kDefaultCommandTimeout = std::chrono::milliseconds(200);

class GenericCANDriver final : public HandDriver {
 public:
  base::Error ClearErrors(const base::ContextPtr& ctx) override;
  base::Error Close() override { return base::Error(); }
  DescriptorPtr Descriptor() const override { return desc_; }
  base::Result<driver::DeviceInfo> DeviceInfo(const base::ContextPtr& ctx) override;
  base::Error Disable(const base::ContextPtr&) override { return ErrUnsupported; }
  base::Error Enable(const base::ContextPtr&) override { return ErrUnsupported; }
  base::Error Home(const base::ContextPtr&) override { return ErrUnsupported; }
  std::string Model() const override { return desc_->model; }
  base::Result<std::vector<double>> ReadState(const base::ContextPtr& ctx, StateKind kind) override;
  base::Result<Tactile> ReadTactile(const base::ContextPtr& ctx, int finger) override;
  base::Error SetJoints(const base::ContextPtr& ctx, const std::string& mode,
                        const std::vector<double>& values) override;
  base::Error SetSpeed(const base::ContextPtr& ctx, const std::vector<double>& values) override;
  base::Error SetTorque(const base::ContextPtr& ctx, const std::vector<double>& values) override;
  base::Result<CANCommandResult> ExecuteCANCommand(const base::ContextPtr& ctx, const std::string& commandID,
                                                   const CANCommandOperation& operation,
                                                   const std::vector<int64_t>& values) override;

  const std::string& Side() const { return side_; }
  uint32_t CANID() const { return canID_; }

 private:
  friend base::Result<std::shared_ptr<GenericCANDriver>> NewGenericCAN(DescriptorPtr, CANTransportPtr,
                                                                       const std::string&, canlog::Emitter);
  GenericCANDriver(DescriptorPtr desc, CANTransportPtr bus, std::string side, uint32_t canID, canlog::Emitter emit);

  std::vector<std::string> jointOrder(const std::string& mode) const;
  std::vector<const model::FrameSpec*> framesForMode(const std::string& mode) const;
  base::Error sendFramesLocked(const base::ContextPtr& ctx, const std::vector<const model::FrameSpec*>& frames,
                               const std::vector<std::string>& order, const std::vector<double>& values);
  base::Result<std::vector<double>> readPositionLocked(const base::ContextPtr& ctx);
  base::Result<std::vector<double>> readDeclaredState(const base::ContextPtr& ctx, StateKind kind);
  base::Result<canio::Frame> awaitReply(const base::ContextPtr& ctx, uint8_t code, base::Duration limit);
  base::Result<CANCommandResult> executeCANCommandLocked(const base::ContextPtr& ctx, const model::CANCommandSpec& cmd,
                                                         const CANCommandOperation& operation,
                                                         const std::vector<int64_t>& values);
  base::Result<std::vector<canio::Frame>> collectCANCommandResponses(const base::ContextPtr& ctx,
                                                                     const model::CANCommandSpec& cmd);
  base::Error sendLocked(const base::ContextPtr& ctx, const canio::Frame& f);
  // A frame this driver's hand sent: its identifier, standard format.
  bool fromHand(const canio::Frame& f) const;
  base::Error waitContext(const base::ContextPtr& ctx, base::Duration d);

  const DescriptorPtr desc_;
  const CANTransportPtr bus_;
  const std::string side_;
  const uint32_t canID_;
  const canlog::Emitter emit_;
  // Serialises every exchange with the hand; shared by all drivers on the
  // same bus, so that hands sharing a bus take turns.
  const std::shared_ptr<base::Mutex> mu_;
};

// A driver for a classic descriptor on bus, addressing the hand of side.
// Sends nothing.
base::Result<std::shared_ptr<GenericCANDriver>> NewGenericCAN(DescriptorPtr desc, CANTransportPtr bus,
                                                              const std::string& side, canlog::Emitter emit);

// The request a command sends for an operation and values; every check is
// made here, before anything is sent.
base::Result<std::vector<uint8_t>> buildCANCommandRequest(const CANCommandOperation& operation,
                                                          const std::vector<int64_t>& values,
                                                          const model::CANCommandSpec& cmd);

// The reply text by the response's format; empty when it declares none.
std::string formatCANCommandText(const model::CANCommandSpec& cmd, const std::vector<canio::Frame>& frames);

}  // namespace driver
