// The T8 hand's driver over HOP.
//
// The 20 joints' per-joint quantities live in HOP blocks, one byte per value,
// at fixed positions: joint 0 at position 0, joints 1-10 at 5-14, joints
// 11-19 at 16-24; positions 1-4 and 15 carry no joint. Position writes always
// carry the full vector of 20 joints.
//
// Validation happens before anything is sent: a rejected command sends no
// frame. Thread safety: the driver has no state beyond its client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "handreg/handreg.h"
#include "hop/hop.h"

namespace hands::t8 {

inline constexpr int kJoints = 20;
inline constexpr int kBlockLen = 25;
inline constexpr int kReadLen = 36;

// The block position of each joint, in descriptor order.
inline constexpr std::array<int, kJoints> kPlacement = {0,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                        14, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// The HOP main index of a state kind.
std::optional<uint8_t> KindMI(driver::StateKind kind);

// The 25-byte block with the joint values at their positions.
std::array<uint8_t, kBlockLen> PlaceJoints(const std::array<uint8_t, kJoints>& values);

class Driver : public driver::HandDriver {
 public:
  Driver(driver::DescriptorPtr desc, hop::ClientPtr client);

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
  bool WritesState() const override { return true; }
  base::Error WriteState(const base::ContextPtr& ctx, driver::StateKind kind, int offset,
                         const std::vector<double>& values) override;

  hop::Client& client() { return *client_; }

 private:
  const model::ReadSpec* readSpec(driver::StateKind kind) const;

  driver::DescriptorPtr desc_;
  hop::ClientPtr client_;
};

// Side "left": request 0x002, answer 0x402; any other side: 0x001 / 0x401;
// 500 ms time-out.
std::shared_ptr<Driver> NewDriverForSide(driver::DescriptorPtr desc, canfd::SessionPtr session, const std::string& side,
                                         canlog::Emitter emit);

// The builder registered under "t8"; the node id is not used.
base::Result<driver::HandDriverPtr> Build(driver::DescriptorPtr desc, canfd::SessionPtr session,
                                          const std::string& side, uint8_t nodeID, canlog::Emitter emit);

// The identification probe registered under "t8", for every hand that speaks
// HOP: one product-info request under 0x7FF, answered under 0x401 (right) or
// 0x402 (left) with protocol "HOP" and the model's name.
std::optional<handreg::Identity> Identify(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                          base::Duration requestLimit, const canlog::Emitter& emit);

}  // namespace hands::t8
