#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "driver/scale.h"
#include "hands/r7/r7.h"
#include "hands/wire.h"

namespace hands::r7 {

namespace {

// Rounds halves away from zero and keeps the result inside T's range.
template <class T>
T roundTo(double x) {
  double r = std::round(x);
  r = std::clamp(r, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()));
  return static_cast<T>(r);
}

// One value for all joints, or one per joint.
base::Result<std::array<uint16_t, kJoints>> perJoint(const std::vector<double>& values, double base, double span,
                                                     const char* msg) {
  if (values.size() != 1 && values.size() != kJoints)
    return driver::InvalidArgument(base::Sprintf(msg, kJoints, values.size()));
  std::array<uint16_t, kJoints> out{};
  for (int i = 0; i < kJoints; ++i) {
    double v = values.size() == 1 ? values[0] : values[i];
    out[i] = roundTo<uint16_t>(base + span * driver::clamp01(v));
  }
  return out;
}

}  // namespace

Driver::Driver(driver::DescriptorPtr desc, ClientPtr client) : desc_(std::move(desc)), client_(std::move(client)) {}

std::shared_ptr<Driver> NewDriverSession(driver::DescriptorPtr desc, canfd::SessionPtr session, uint8_t nodeID,
                                         canlog::Emitter emit) {
  auto c = NewClientSession(std::move(session), nodeID, 0, kDefaultTimeout, nullptr, std::move(emit));
  return std::make_shared<Driver>(std::move(desc), std::move(c));
}

base::Result<driver::HandDriverPtr> Build(driver::DescriptorPtr desc, canfd::SessionPtr session,
                                          const std::string& side, uint8_t nodeID, canlog::Emitter emit) {
  if (nodeID < 1 || nodeID > 31) return base::Errorf("R7 NodeID=%d 超出 1~31", nodeID);
  return driver::HandDriverPtr(NewDriverSession(std::move(desc), std::move(session), nodeID, std::move(emit)));
}

std::optional<handreg::Identity> Identify(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                          base::Duration requestLimit, const canlog::Emitter& emit) {
  for (uint8_t node = 1; node <= 31; ++node) {
    if (ctx->Done()) return std::nullopt;
    auto client = NewClientSession(session, node, 0, requestLimit, nullptr, emit);
    auto info = client->GetDeviceInfo(ctx);
    if (!info.ok()) continue;
    if (info->ProductID != kProductID || info->NodeID != node) continue;
    handreg::Identity id;
    id.model = "R7";
    id.side = info->HandType == 0 ? "left" : info->HandType == 1 ? "right" : "unknown";
    id.nodeID = node;
    return id;
  }
  return std::nullopt;
}

base::Error Driver::ClearErrors(const base::ContextPtr&) { return driver::ErrUnsupported; }
base::Error Driver::Home(const base::ContextPtr&) { return driver::ErrUnsupported; }
base::Error Driver::Close() { return {}; }

base::Error Driver::checkJoints() const {
  // A descriptor with fewer joints than the hand would leave values without
  // limits; refuse it instead of reading past the joint list.
  if (desc_->joints.size() < static_cast<size_t>(kJoints)) {
    return base::Errorf("%w: R7 descriptor requires %d joints, got %d", driver::ErrInvalidArgument, kJoints,
                        desc_->joints.size());
  }
  return {};
}

base::Error Driver::enableLocked(const base::ContextPtr& ctx) {
  enabled_.store(false);
  RETURN_IF_ERROR(client_->Enable(ctx));
  enabled_.store(true);
  return {};
}

base::Error Driver::Enable(const base::ContextPtr& ctx) {
  std::lock_guard lock(enableMu_);
  RETURN_IF_ERROR(ctxErr(ctx));
  return enableLocked(ctx);
}

base::Error Driver::Disable(const base::ContextPtr& ctx) {
  enabled_.store(false);
  std::lock_guard lock(enableMu_);
  RETURN_IF_ERROR(ctxErr(ctx));
  enabled_.store(false);
  return client_->Disable(ctx);
}

base::Error Driver::withEnabled(const base::ContextPtr& ctx, const std::function<base::Error()>& op) {
  std::lock_guard lock(enableMu_);
  RETURN_IF_ERROR(ctxErr(ctx));
  if (!enabled_.load()) {
    if (auto err = enableLocked(ctx); !err.ok()) return base::Wrap("R7 自动使能", err);
  }
  return op();
}

base::Error Driver::SetJoints(const base::ContextPtr& ctx, const std::string&, const std::vector<double>& values) {
  if (values.size() != kJoints)
    return driver::InvalidArgument(base::Sprintf("R7 需要 %d 个关节值,收到 %d", kJoints, values.size()));
  RETURN_IF_ERROR(checkJoints());
  std::array<int16_t, kJoints> raw{};
  for (int i = 0; i < kJoints; ++i) {
    const auto& j = desc_->joints[i];
    raw[i] = roundTo<int16_t>(j.min + driver::clamp01(values[i]) * (j.max - j.min));
  }
  return withEnabled(ctx, [&] { return client_->SetPositions(ctx, raw); });
}

base::Error Driver::SetSpeed(const base::ContextPtr& ctx, const std::vector<double>& values) {
  ASSIGN_OR_RETURN(auto raw, perJoint(values, 1, 249, "R7 速度需要 1 或 %d 个值,收到 %d"));
  return withEnabled(ctx, [&] { return client_->SetSpeeds(ctx, raw); });
}

base::Error Driver::SetTorque(const base::ContextPtr& ctx, const std::vector<double>& values) {
  ASSIGN_OR_RETURN(auto raw, perJoint(values, 60, 740, "R7 力矩需要 1 或 %d 个值,收到 %d"));
  return withEnabled(ctx, [&] { return client_->SetTorques(ctx, raw); });
}

base::Result<std::vector<double>> Driver::ReadState(const base::ContextPtr& ctx, driver::StateKind kind) {
  std::vector<double> out;
  if (kind == driver::StateKind::kPosition) {
    RETURN_IF_ERROR(checkJoints());
    ASSIGN_OR_RETURN(auto raw, client_->GetPositions(ctx));
    for (int i = 0; i < kJoints; ++i) {
      const auto& j = desc_->joints[i];
      out.push_back(j.max == j.min ? 0.0 : driver::clamp01((raw[i] - j.min) / (j.max - j.min)));
    }
  } else if (kind == driver::StateKind::kSpeed) {
    ASSIGN_OR_RETURN(auto raw, client_->GetSpeeds(ctx));
    out.assign(raw.begin(), raw.end());
  } else if (kind == driver::StateKind::kCurrent || kind == driver::StateKind::kTorque) {
    ASSIGN_OR_RETURN(auto raw, client_->GetCurrents(ctx));
    for (auto v : raw) out.push_back(v * 6.5);
  } else if (kind == driver::StateKind::kTemperature) {
    ASSIGN_OR_RETURN(auto raw, client_->GetTemperatures(ctx));
    out.assign(raw.begin(), raw.end());
  } else {
    return driver::ErrUnsupported;
  }
  return out;
}

base::Result<driver::Tactile> Driver::ReadTactile(const base::ContextPtr& ctx, int finger) {
  if (finger < 0 || finger > 4) return base::Error::New("finger 应为 0~4");
  ASSIGN_OR_RETURN(auto cells, client_->GetTactile(ctx, finger));
  driver::Tactile t;
  t.Finger = finger;
  t.Rows = 12;
  t.Cols = 6;
  t.Data = std::vector<int64_t>(cells.begin(), cells.end());
  t.Online = std::any_of(cells.begin(), cells.end(), [](uint8_t c) { return c != 0; });
  return t;
}

base::Result<driver::DeviceInfo> Driver::DeviceInfo(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto info, client_->GetDeviceInfo(ctx));
  auto ver = [](const std::array<uint8_t, 3>& v) { return base::Sprintf("V%d.%d.%d", v[0], v[1], v[2]); };
  driver::DeviceInfo d;
  d.Model = desc_->model;
  d.SerialNumber = std::to_string(info.SerialNumber);
  d.SoftwareVersion = ver(info.SoftwareVersion);
  d.HardwareVersion = ver(info.HardwareVersion);
  d.ProtocolVersion = ver(info.StructureVersion);
  d.HandSide = info.HandSide();
  d.NodeID = info.NodeID;
  return d;
}

}  // namespace hands::r7
