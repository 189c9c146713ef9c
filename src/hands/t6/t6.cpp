#include "hands/t6/t6.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "driver/scale.h"
#include "hands/wire.h"

namespace hands::t6 {

namespace {

template <class T>
T roundTo(double x) {
  double r = std::clamp(std::round(x), double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()));
  return static_cast<T>(r);
}

std::vector<uint8_t> targets(const std::array<uint16_t, kJoints>& v) {
  std::vector<uint8_t> out(2 * kJoints + 2, 0);
  for (int i = 0; i < kJoints; ++i) {
    out[2 * i] = static_cast<uint8_t>(v[i]);
    out[2 * i + 1] = static_cast<uint8_t>(v[i] >> 8);
  }
  return out;
}

std::array<uint16_t, kJoints> asUnsigned(const std::array<int16_t, kJoints>& v) {
  std::array<uint16_t, kJoints> u{};
  for (int i = 0; i < kJoints; ++i) u[i] = static_cast<uint16_t>(v[i]);
  return u;
}

// Bytes from i up to (not including) the next zero byte; i moves past them.
std::string textAt(std::span<const uint8_t> b, size_t& i) {
  size_t start = i;
  while (i < b.size() && b[i] != 0) ++i;
  return std::string(b.begin() + start, b.begin() + i);
}

void skipZeros(std::span<const uint8_t> b, size_t& i) {
  while (i < b.size() && b[i] == 0) ++i;
}

}  // namespace

uint32_t BuildCANID(uint8_t deviceID, uint8_t reg, bool write) {
  return (uint32_t(deviceID) << 21) | (uint32_t(reg) << 13) | (write ? 0x1000u : 0u);
}

base::Result<DeviceInfo> ParseDeviceInfo(std::span<const uint8_t> b) {
  if (b.size() < 51) return base::Errorf("设备信息不足: %d 字节", b.size());
  DeviceInfo d;
  size_t i = 0;
  auto model = b.first(10);
  d.ProductModel = textAt(model, i);
  i = 10;
  d.SerialNumber = textAt(b, i);
  skipZeros(b, i);
  d.SoftwareVersion = textAt(b, i);
  skipZeros(b, i);
  d.HardwareVersion = textAt(b, i);
  skipZeros(b, i);
  d.HandSide = "unknown";
  if (i < b.size()) {
    if (b[i] == 1) d.HandSide = "right";
    if (b[i] == 2) d.HandSide = "left";
    d.UniqueID.assign(b.begin() + i + 1, b.end());
  }
  return d;
}

base::Result<TactileData> AssembleTactile(std::span<const uint8_t> seg1, std::span<const uint8_t> seg2) {
  auto s1 = seg1.first(std::min<size_t>(seg1.size(), 64));
  auto s2 = seg2.first(std::min<size_t>(seg2.size(), 9));
  if (s1.size() < 64) return base::Errorf("触觉段1不足: %d 字节，需要 %d", s1.size(), 64);
  if (s2.size() < 8) return base::Errorf("触觉段2不足: %d 字节，需要至少 %d", s2.size(), 8);
  if (s1[0] > 1) return base::Errorf("在线标志无效: 0x%02X（期望 0 或 1）", s1[0]);
  TactileData t;
  t.Online = s1[0] == 1;
  t.Seg1Len = s1.size();
  t.Seg2Len = s2.size();
  std::copy(s1.begin() + 1, s1.end(), t.Matrix.begin());
  std::copy(s2.begin(), s2.end(), t.Matrix.begin() + 63);
  return t;
}

canfd::FrameConfig DefaultFrameConfig() { return canfd::FrameConfig{true, false, canfd::PaddingDLC}; }

Client::Client(canfd::SessionPtr session, uint8_t deviceID, base::Duration timeout, base::LoggerPtr logger,
               canlog::Emitter emit, canfd::FrameConfig config)
    : session_(std::move(session)),
      dev_(deviceID == 0 ? 1 : deviceID),
      timeout_(timeout <= base::Duration::zero() ? base::Duration(kDefaultTimeout) : timeout),
      logger_(std::move(logger)),
      emit_(std::move(emit)),
      config_(std::move(config)) {}

ClientPtr NewClientSession(canfd::SessionPtr session, uint8_t deviceID, base::Duration timeout, base::LoggerPtr logger,
                           canlog::Emitter emit, std::optional<canfd::FrameConfig> config) {
  return std::make_shared<Client>(std::move(session), deviceID, timeout, std::move(logger), std::move(emit),
                                  config.value_or(DefaultFrameConfig()));
}

ClientPtr NewClient(const canio::BusPtr& bus, uint8_t deviceID, base::Duration timeout, base::LoggerPtr logger,
                    canlog::Emitter emit, std::optional<canfd::FrameConfig> config) {
  return NewClientSession(canfd::SharedSession(bus), deviceID, timeout, std::move(logger), std::move(emit),
                          std::move(config));
}

base::Result<std::vector<uint8_t>> Client::readRegLocked(canfd::Transport& t, const base::ContextPtr& ctx,
                                                         uint8_t reg) {
  canfd::Drain(t);
  const uint32_t id = BuildCANID(dev_, reg, false);
  ASSIGN_OR_RETURN(canio::Frame req, canfd::NewFrame(id, {}, config_));
  reportFrame(emit_, logger_, canlog::DirTX, id, req.Data);
  RETURN_IF_ERROR(base::Wrap("发送读请求", t.Send(ctx, req)));
  const auto deadline = base::Clock::now() + timeout_;
  FrameWait wait(ctx, deadline);
  while (base::Clock::now() < deadline) {
    auto r = wait.Read(t);
    if (!r.ok()) {
      if (ctx && ctx->Done()) return ctx->Err();
      pauseAfterReadError(deadline);
      continue;
    }
    // Device id, register and a clear write bit; bits 0-11 are not examined.
    if ((r->ID & 0x1FFFF000u) == id) {
      reportFrame(emit_, logger_, canlog::DirRX, r->ID, r->Data);
      return std::vector<uint8_t>(r->Data);
    }
  }
  return base::Errorf("读寄存器 0x%02X 超时 (device=0x%02X)", reg, dev_);
}

base::Result<std::vector<uint8_t>> Client::readReg(const base::ContextPtr& ctx, uint8_t reg) {
  std::vector<uint8_t> out;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    ASSIGN_OR_RETURN(out, readRegLocked(t, ctx, reg));
    return {};
  }));
  return out;
}

base::Error Client::writeReg(const base::ContextPtr& ctx, uint8_t reg, std::span<const uint8_t> content) {
  return canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    canfd::Drain(t);
    const uint32_t id = BuildCANID(dev_, reg, true);
    ASSIGN_OR_RETURN(canio::Frame f, canfd::NewFrame(id, content, config_));
    reportFrame(emit_, logger_, canlog::DirTX, id, f.Data);
    return t.Send(ctx, f);
  });
}

base::Result<std::array<int16_t, kJoints>> Client::readI16(const base::ContextPtr& ctx, uint8_t reg) {
  ASSIGN_OR_RETURN(auto d, readReg(ctx, reg));
  if (d.size() < 2 * kJoints) return base::Errorf("i16 向量不足: %d 字节", d.size());
  std::array<int16_t, kJoints> out{};
  for (int i = 0; i < kJoints; ++i) out[i] = static_cast<int16_t>(d[2 * i] | (d[2 * i + 1] << 8));
  return out;
}

base::Result<std::array<uint8_t, kJoints>> Client::readU8(const base::ContextPtr& ctx, uint8_t reg) {
  ASSIGN_OR_RETURN(auto d, readReg(ctx, reg));
  if (d.size() < kJoints) return base::Errorf("u8 向量不足: %d 字节", d.size());
  std::array<uint8_t, kJoints> out{};
  std::copy(d.begin(), d.begin() + kJoints, out.begin());
  return out;
}

base::Result<DeviceInfo> Client::GetDeviceInfo(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto d, readReg(ctx, kRegDeviceInfo));
  return ParseDeviceInfo(d);
}

base::Result<std::array<uint8_t, kJoints>> Client::GetErrorStatus(const base::ContextPtr& ctx) {
  return readU8(ctx, kRegErrors);
}

base::Error Client::ClearErrors(const base::ContextPtr& ctx) {
  const std::vector<uint8_t> zeros(17, 0);
  return writeReg(ctx, kRegErrors, zeros);
}

base::Result<std::array<int16_t, kJoints>> Client::GetCurrentPos(const base::ContextPtr& ctx) {
  return readI16(ctx, kRegPosition);
}
base::Result<std::array<int16_t, kJoints>> Client::GetCurrentVel(const base::ContextPtr& ctx) {
  return readI16(ctx, kRegVelocity);
}
base::Result<std::array<int16_t, kJoints>> Client::GetMotorCurrent(const base::ContextPtr& ctx) {
  return readI16(ctx, kRegCurrent);
}
base::Result<std::array<uint8_t, kJoints>> Client::GetTemperature(const base::ContextPtr& ctx) {
  return readU8(ctx, kRegTemperature);
}

base::Error Client::SetTargetPos(const base::ContextPtr& ctx, const std::array<int16_t, kJoints>& v) {
  return writeReg(ctx, kRegTargetPos, targets(asUnsigned(v)));
}
base::Error Client::SetTargetVel(const base::ContextPtr& ctx, const std::array<int16_t, kJoints>& v) {
  return writeReg(ctx, kRegTargetVel, targets(asUnsigned(v)));
}
base::Error Client::SetTargetTorque(const base::ContextPtr& ctx, const std::array<uint16_t, kJoints>& v) {
  return writeReg(ctx, kRegTargetTorque, targets(v));
}

base::Result<TactileData> Client::GetTactile(const base::ContextPtr& ctx, int finger) {
  if (finger < 0 || finger > 4) return base::Error::Make<RegisterError>("无效手指索引");
  const uint8_t reg1 = static_cast<uint8_t>(kRegTactileBase + 2 * finger);
  const uint8_t reg2 = static_cast<uint8_t>(reg1 + 1);
  std::vector<uint8_t> seg1, seg2;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    auto a = readRegLocked(t, ctx, reg1);
    if (!a.ok()) return base::Errorf("触觉段1(0x%02X): %w", reg1, a.error());
    auto b = readRegLocked(t, ctx, reg2);
    if (!b.ok()) return base::Errorf("触觉段2(0x%02X): %w", reg2, b.error());
    seg1 = std::move(a).value();
    seg2 = std::move(b).value();
    return {};
  }));
  return AssembleTactile(seg1, seg2);
}

// ---- driver ----

Driver::Driver(driver::DescriptorPtr desc, ClientPtr client) : desc_(std::move(desc)), client_(std::move(client)) {}

std::shared_ptr<Driver> NewDriverSession(driver::DescriptorPtr desc, canfd::SessionPtr session, uint8_t deviceID,
                                         canlog::Emitter emit) {
  auto c = NewClientSession(std::move(session), deviceID, kDefaultTimeout, nullptr, std::move(emit));
  return std::make_shared<Driver>(std::move(desc), std::move(c));
}

uint8_t t6DeviceID(const std::string& side) { return side == "left" ? 2 : 1; }

base::Result<driver::HandDriverPtr> Build(driver::DescriptorPtr desc, canfd::SessionPtr session,
                                          const std::string& side, uint8_t, canlog::Emitter emit) {
  return driver::HandDriverPtr(
      NewDriverSession(std::move(desc), std::move(session), t6DeviceID(side), std::move(emit)));
}

std::optional<handreg::Identity> Identify(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                          base::Duration requestLimit, const canlog::Emitter& emit) {
  for (uint8_t dev : {uint8_t{1}, uint8_t{2}}) {
    if (ctx->Done()) return std::nullopt;
    auto client = NewClientSession(session, dev, requestLimit, nullptr, emit);
    auto info = client->GetDeviceInfo(ctx);
    if (!info.ok()) continue;
    handreg::Identity id;
    id.model = "T6";
    id.side = (info->HandSide == "left" || info->HandSide == "right") ? info->HandSide : "unknown";
    return id;
  }
  return std::nullopt;
}

base::Error Driver::ClearErrors(const base::ContextPtr& ctx) { return client_->ClearErrors(ctx); }
base::Error Driver::Enable(const base::ContextPtr&) { return driver::ErrUnsupported; }
base::Error Driver::Disable(const base::ContextPtr&) { return driver::ErrUnsupported; }
base::Error Driver::Home(const base::ContextPtr&) { return driver::ErrUnsupported; }

base::Error Driver::SetJoints(const base::ContextPtr& ctx, const std::string&, const std::vector<double>& values) {
  if (values.size() != kJoints)
    return driver::InvalidArgument(base::Sprintf("T6 需要 %d 个关节值,收到 %d", kJoints, values.size()));
  if (desc_->joints.size() < static_cast<size_t>(kJoints)) {
    return base::Errorf("%w: T6 descriptor requires %d joints, got %d", driver::ErrInvalidArgument, kJoints,
                        desc_->joints.size());
  }
  std::array<int16_t, kJoints> raw{};
  for (int i = 0; i < kJoints; ++i) {
    const auto& j = desc_->joints[i];
    raw[i] = roundTo<int16_t>(j.min + driver::clamp01(values[i]) * (j.max - j.min));
  }
  return client_->SetTargetPos(ctx, raw);
}

base::Error Driver::SetSpeed(const base::ContextPtr& ctx, const std::vector<double>& values) {
  if (values.size() != 1 && values.size() != kJoints) {
    return driver::InvalidArgument(base::Sprintf("T6 速度需要 1 或 %d 个值,收到 %d", kJoints, values.size()));
  }
  std::array<int16_t, kJoints> raw{};
  for (int i = 0; i < kJoints; ++i) {
    raw[i] = roundTo<int16_t>(100 * driver::clamp01(values.size() == 1 ? values[0] : values[i]));
  }
  return client_->SetTargetVel(ctx, raw);
}

base::Result<std::vector<double>> Driver::ReadState(const base::ContextPtr& ctx, driver::StateKind kind) {
  std::vector<double> out;
  if (kind == driver::StateKind::kPosition) {
    if (desc_->joints.size() < static_cast<size_t>(kJoints)) {
      return base::Errorf("%w: T6 descriptor requires %d joints, got %d", driver::ErrInvalidArgument, kJoints,
                          desc_->joints.size());
    }
    ASSIGN_OR_RETURN(auto raw, client_->GetCurrentPos(ctx));
    for (int i = 0; i < kJoints; ++i) {
      const auto& j = desc_->joints[i];
      out.push_back(j.max == j.min ? 0.0 : driver::clamp01((raw[i] - j.min) / (j.max - j.min)));
    }
  } else if (kind == driver::StateKind::kSpeed) {
    ASSIGN_OR_RETURN(auto raw, client_->GetCurrentVel(ctx));
    out.assign(raw.begin(), raw.end());
  } else if (kind == driver::StateKind::kCurrent) {
    ASSIGN_OR_RETURN(auto raw, client_->GetMotorCurrent(ctx));
    out.assign(raw.begin(), raw.end());
  } else if (kind == driver::StateKind::kTemperature) {
    ASSIGN_OR_RETURN(auto raw, client_->GetTemperature(ctx));
    out.assign(raw.begin(), raw.end());
  } else if (kind == driver::StateKind::kError) {
    ASSIGN_OR_RETURN(auto raw, client_->GetErrorStatus(ctx));
    out.assign(raw.begin(), raw.end());
  } else {
    return driver::ErrUnsupported;
  }
  return out;
}

base::Result<driver::Tactile> Driver::ReadTactile(const base::ContextPtr& ctx, int finger) {
  if (finger < 0 || finger > 4) return base::Error::New("finger 应为 0~4");
  ASSIGN_OR_RETURN(auto td, client_->GetTactile(ctx, finger));
  driver::Tactile t;
  t.Finger = finger;
  t.Rows = 12;
  t.Cols = 6;
  t.Online = td.Online;
  t.Data = std::vector<int64_t>(td.Matrix.begin(), td.Matrix.end());
  return t;
}

base::Result<driver::DeviceInfo> Driver::DeviceInfo(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto info, client_->GetDeviceInfo(ctx));
  driver::DeviceInfo d;
  d.Model = desc_->model;
  d.SerialNumber = info.SerialNumber;
  d.SoftwareVersion = info.SoftwareVersion;
  d.HardwareVersion = info.HardwareVersion;
  d.HandSide = info.HandSide;
  return d;
}

}  // namespace hands::t6
