#include "hands/t8/t8.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace hands::t8 {

namespace {

constexpr auto kTimeout = std::chrono::milliseconds(500);

bool unitValue(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

uint8_t roundByte(double x) { return static_cast<uint8_t>(std::clamp(std::round(x), 0.0, 255.0)); }

}  // namespace

std::optional<uint8_t> KindMI(driver::StateKind kind) {
  using K = driver::StateKind;
  static constexpr std::pair<K, uint8_t> table[] = {
      {K::kPosition, 0x01}, {K::kSpeed, 0x02},  {K::kAcceleration, 0x03}, {K::kCurrent, 0x04},
      {K::kVoltage, 0x05},  {K::kTorque, 0x06}, {K::kTemperature, 0x07},  {K::kError, 0x0D},
  };
  for (const auto& [k, mi] : table) {
    if (kind == k) return mi;
  }
  return std::nullopt;
}

std::array<uint8_t, kBlockLen> PlaceJoints(const std::array<uint8_t, kJoints>& values) {
  std::array<uint8_t, kBlockLen> block{};
  for (int i = 0; i < kJoints; ++i) block[kPlacement[i]] = values[i];
  return block;
}

Driver::Driver(driver::DescriptorPtr desc, hop::ClientPtr client)
    : desc_(std::move(desc)), client_(std::move(client)) {}

std::shared_ptr<Driver> NewDriverForSide(driver::DescriptorPtr desc, canfd::SessionPtr session, const std::string& side,
                                         canlog::Emitter emit) {
  const bool left = side == "left";
  auto c =
      hop::NewClient(std::move(session), kTimeout, std::move(emit), left ? 0x002 : 0x001, {left ? 0x402u : 0x401u});
  return std::make_shared<Driver>(std::move(desc), std::move(c));
}

base::Result<driver::HandDriverPtr> Build(driver::DescriptorPtr desc, canfd::SessionPtr session,
                                          const std::string& side, uint8_t, canlog::Emitter emit) {
  return driver::HandDriverPtr(NewDriverForSide(std::move(desc), std::move(session), side, std::move(emit)));
}

namespace {
constexpr uint32_t kIdentifyRequestID = 0x7FF;
constexpr uint32_t kIdentifyRightAnswerID = 0x401;
constexpr uint32_t kIdentifyLeftAnswerID = 0x402;
}  // namespace

std::optional<handreg::Identity> Identify(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                          base::Duration requestLimit, const canlog::Emitter& emit) {
  auto client =
      hop::NewClient(session, requestLimit, emit, kIdentifyRequestID, {kIdentifyRightAnswerID, kIdentifyLeftAnswerID});
  auto answer = client->ProductInfoWithResponseID(ctx);
  if (!answer.ok()) return std::nullopt;
  if (!base::EqualFoldASCII(base::TrimSpace(answer->Info.Protocol), "HOP")) return std::nullopt;
  handreg::Identity id;
  id.model = base::TrimSpace(answer->Info.Model);
  if (id.model.empty()) return std::nullopt;
  if (answer->ResponseID == kIdentifyRightAnswerID) {
    id.side = "right";
  } else if (answer->ResponseID == kIdentifyLeftAnswerID) {
    id.side = "left";
  } else {
    return std::nullopt;
  }
  return id;
}

base::Error Driver::ClearErrors(const base::ContextPtr&) { return driver::ErrUnsupported; }
base::Error Driver::Enable(const base::ContextPtr&) { return driver::ErrUnsupported; }
base::Error Driver::Disable(const base::ContextPtr&) { return driver::ErrUnsupported; }
base::Error Driver::Home(const base::ContextPtr&) { return driver::ErrUnsupported; }

const model::ReadSpec* Driver::readSpec(driver::StateKind kind) const {
  if (!desc_->canfd) return nullptr;
  for (const auto& r : desc_->canfd->reads) {
    if (r.kind == driver::StateKindName(kind)) return &r;
  }
  return nullptr;
}

base::Error Driver::SetJoints(const base::ContextPtr& ctx, const std::string&, const std::vector<double>& values) {
  if (desc_->joints.size() != kJoints) {
    return base::Errorf("%w: T8 descriptor requires %d joints, got %d", driver::ErrInvalidArgument, kJoints,
                        desc_->joints.size());
  }
  if (values.size() != kJoints) {
    return base::Errorf("%w: T8 需要 %d 个关节值,收到 %d", driver::ErrInvalidArgument, kJoints, values.size());
  }
  std::array<uint8_t, kJoints> raw{};
  for (int i = 0; i < kJoints; ++i) {
    if (!unitValue(values[i])) {
      return base::Errorf("%w: T8 normalized joint[%d]=%v must be within [0,1]", driver::ErrInvalidArgument, i,
                          values[i]);
    }
    const auto& j = desc_->joints[i];
    raw[i] = roundByte(j.min + values[i] * (j.max - j.min));
  }
  auto block = PlaceJoints(raw);
  return client_->Write(ctx, 0x01, 0x00, block);
}

base::Error Driver::SetSpeed(const base::ContextPtr& ctx, const std::vector<double>& values) {
  if (values.size() != kJoints && values.size() != 1) {
    return base::Errorf("%w: T8 需要 %d 个值%s,收到 %d", driver::ErrInvalidArgument, kJoints, "或 1 个广播值",
                        values.size());
  }
  std::array<uint8_t, kJoints> raw{};
  for (int i = 0; i < kJoints; ++i) {
    size_t k = values.size() == 1 ? 0 : i;
    if (!unitValue(values[k])) {
      return base::Errorf("%w: T8 normalized value[%d]=%v must be within [0,1]", driver::ErrInvalidArgument, k,
                          values[k]);
    }
    raw[i] = roundByte(255 * values[k]);
  }
  auto block = PlaceJoints(raw);
  return client_->Write(ctx, 0x02, 0x00, block);
}

base::Error Driver::WriteState(const base::ContextPtr& ctx, driver::StateKind kind, int offset,
                               const std::vector<double>& values) {
  auto mi = KindMI(kind);
  const auto* spec = readSpec(kind);
  if (!mi || !spec || !spec->writable) return driver::ErrUnsupported;
  if (offset < 0 || offset >= kJoints || values.empty() || offset + values.size() > static_cast<size_t>(kJoints)) {
    return base::Errorf("%w: T8 state slice offset=%d length=%d exceeds %d joints", driver::ErrInvalidArgument, offset,
                        values.size(), kJoints);
  }
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < values.size(); ++i) {
    double v = values[i];
    if (!std::isfinite(v) || v < 0 || v > 255 || std::floor(v) != v) {
      return base::Errorf("%w: T8 raw state value[%d]=%v must be an integer within [0,255]", driver::ErrInvalidArgument,
                          i, v);
    }
    raw.push_back(static_cast<uint8_t>(v));
  }
  return client_->Write(ctx, *mi, static_cast<uint8_t>(offset), raw);
}

base::Result<std::vector<double>> Driver::ReadState(const base::ContextPtr& ctx, driver::StateKind kind) {
  auto mi = KindMI(kind);
  const auto* spec = readSpec(kind);
  if (!mi || !spec) return driver::ErrUnsupported;
  if (desc_->joints.size() != kJoints || spec->len != kReadLen) {
    return base::Errorf("%w: T8 descriptor requires %d joints and %d-byte %s read", driver::ErrInvalidArgument, kJoints,
                        kReadLen, driver::StateKindName(kind));
  }
  const bool position = kind == driver::StateKind::kPosition;
  ASSIGN_OR_RETURN(auto raw, client_->Read(ctx, *mi, 0x00, kReadLen, position));
  if (raw.size() < kBlockLen) {
    return base::Errorf("T8 %s read returned %d bytes, want at least %d", driver::StateKindName(kind), raw.size(),
                        kBlockLen);
  }
  std::vector<double> out;
  for (int i = 0; i < kJoints; ++i) {
    double b = raw[kPlacement[i]];
    if (position) {
      const auto& j = desc_->joints[i];
      out.push_back(j.max == j.min ? 0.0 : std::clamp((b - j.min) / (j.max - j.min), 0.0, 1.0));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

base::Result<driver::Tactile> Driver::ReadTactile(const base::ContextPtr& ctx, int finger) {
  if (finger < 0 || finger > 4) return base::Error::New("finger 应为 0~4");
  const uint8_t sensor = static_cast<uint8_t>(finger + 1);
  ASSIGN_OR_RETURN(auto r, client_->SensorData(ctx, sensor));
  driver::Tactile t;
  t.Finger = finger;
  t.SensorID = sensor;
  t.SensorType = r.Info.Type;
  if (desc_->canfd && desc_->canfd->tactile) {
    for (const auto& s : desc_->canfd->tactile->sensors) {
      if (s.id == sensor) {
        t.Name = s.name;
        break;
      }
    }
  }
  t.Unit = r.Info.Unit;
  t.TotalLength = r.Info.TotalLength;
  t.Flags = r.Info.Flags;
  t.Rows = r.Info.Rows;
  t.Cols = r.Info.Cols;
  t.Data = std::vector<int64_t>{};
  if (r.Info.Type == hop::kNoSensor || r.Info.TotalLength == 0) return t;
  const size_t cells = size_t(r.Info.Rows) * r.Info.Cols;
  if (r.Info.Rows == 0 || r.Info.Cols == 0 || r.Data.size() != r.Info.TotalLength || r.Data.size() != cells) {
    return base::Errorf("T8 sensor %d 触觉尺寸不一致: %dx%d total=%d data=%d", sensor, r.Info.Rows, r.Info.Cols,
                        r.Info.TotalLength, r.Data.size());
  }
  t.Data = std::vector<int64_t>(r.Data.begin(), r.Data.end());
  t.Online = true;
  return t;
}

base::Result<driver::DeviceInfo> Driver::DeviceInfo(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto a, client_->ProductInfoWithResponseID(ctx));
  const auto& p = a.Info;
  driver::DeviceInfo d;
  d.Model = p.Model;
  d.SerialNumber = p.DeviceUID;
  d.DeviceUID = p.DeviceUID;
  d.MCUUID = p.MCUUID;
  d.VoltageRange = p.VoltageRange;
  d.Protocol = p.Protocol;
  d.ProtocolVersion = p.ProtocolVersion;
  d.InterfaceHardwareVersion = p.InterfaceHardwareVersion;
  d.AdapterHardwareVersion = p.AdapterHardwareVersion;
  d.ControlHardwareVersion = p.ControlHardwareVersion;
  d.BootloaderVersion = p.BootloaderVersion;
  d.SoftwareVersion = p.SoftwareVersion;
  d.MechanicalVersion = p.MechanicalVersion;
  d.BuildTime = p.BuildTime;
  d.SupportedInterfaces = p.SupportedInterfaces;
  d.HardwareVersion = p.ControlHardwareVersion;
  std::string side = base::ToLowerASCII(p.HandSide);
  if (side == "left" || side == "right") d.HandSide = side;
  return d;
}

}  // namespace hands::t8
