#include "driver/generic_can.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/format.h"
#include "driver/c0.h"
#include "driver/scale.h"

namespace driver {

namespace {

constexpr const char* kSpeedMode = "speed";
constexpr size_t kMaxPayload = 32;

base::ContextPtr orBackground(const base::ContextPtr& ctx) { return ctx ? ctx : base::Context::Background(); }

// A control frame's payload: its length clamped to the fixed buffer, byte 0
// the command code, everything else 0.
struct Payload {
  std::array<uint8_t, kMaxPayload> bytes{};
  size_t len = 1;

  explicit Payload(const model::FrameSpec& f) {
    len = static_cast<size_t>(std::clamp<int64_t>(f.length, 1, kMaxPayload));
    bytes[0] = f.commandCode;
  }
  void put(int64_t byteIndex, uint8_t v) {
    if (byteIndex < 0) return;
    size_t at = static_cast<size_t>(byteIndex) + 1;
    if (at < len) bytes[at] = v;
  }
  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
};

std::string fingerName(int finger) {
  static const char* const kNames[] = {"大拇指", "食指", "中指", "无名指", "小拇指"};
  if (finger >= 0 && finger < 5) return kNames[finger];
  return base::Sprintf("手指 %d", finger + 1);
}

// One exchange lock per bus: drivers of several hands on one bus (a left and
// a right hand on one adapter) must not interleave their queries, or one
// would drain or read the other's reply. Entries go when their last driver does.
std::shared_ptr<base::Mutex> exchangeLockFor(const CANTransport* bus) {
  static base::Mutex mu;
  static std::map<const CANTransport*, std::weak_ptr<base::Mutex>> locks;
  base::MutexLock lock(mu);
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  auto& slot = locks[bus];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<base::Mutex>();
    slot = m;
  }
  return m;
}

std::string hexUpper(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += base::Sprintf("%02X", b);
  return out;
}

}  // namespace

GenericCANDriver::GenericCANDriver(DescriptorPtr desc, CANTransportPtr bus, std::string side, uint32_t canID,
                                   canlog::Emitter emit)
    : desc_(std::move(desc)),
      bus_(std::move(bus)),
      side_(std::move(side)),
      canID_(canID),
      emit_(std::move(emit)),
      mu_(exchangeLockFor(bus_.get())) {}

bool GenericCANDriver::fromHand(const canio::Frame& f) const { return f.ID == canID_ && !f.Has(canio::FlagExtended); }

base::Result<std::shared_ptr<GenericCANDriver>> NewGenericCAN(DescriptorPtr desc, CANTransportPtr bus,
                                                              const std::string& side, canlog::Emitter emit) {
  if (!desc) return base::Error::New("缺少型号描述");
  if (!desc->can) return base::Errorf("%s: 缺少 CAN 规格", desc->model);
  // Without a bus every later operation would dereference nothing.
  if (!bus) return base::Errorf("%s: CAN 总线为空", desc->model);
  auto id = desc->can->CANID(side);
  if (!id.ok()) return base::Errorf("%s: 解析 CAN ID: %w", desc->model, id.error());
  return std::shared_ptr<GenericCANDriver>(
      new GenericCANDriver(std::move(desc), std::move(bus), side, *id, std::move(emit)));
}

base::Error GenericCANDriver::ClearErrors(const base::ContextPtr& ctx) {
  auto r = ExecuteCANCommand(ctx, "clear-errors", kOperationWrite, {});
  return r.ok() ? base::Error() : r.error();
}

std::vector<std::string> GenericCANDriver::jointOrder(const std::string& mode) const {
  return desc_->positionJointOrder(mode);
}

std::vector<const model::FrameSpec*> GenericCANDriver::framesForMode(const std::string& mode) const {
  std::vector<const model::FrameSpec*> out;
  for (const auto& f : desc_->can->frames) {
    if (f.mode == kSpeedMode) continue;
    if (!mode.empty() && f.mode != mode) continue;
    out.push_back(&f);
  }
  return out;
}

base::Error GenericCANDriver::waitContext(const base::ContextPtr& ctx, base::Duration d) {
  return base::SleepFor(ctx, d);
}

base::Error GenericCANDriver::sendLocked(const base::ContextPtr& ctx, const canio::Frame& f) {
  if (auto err = bus_->Send(ctx, f); !err.ok()) return err;
  emitFrame(emit_, canlog::DirTX, f);
  return base::Error();
}

base::Error GenericCANDriver::SetJoints(const base::ContextPtr& ctxIn, const std::string& mode,
                                        const std::vector<double>& values) {
  auto ctx = orBackground(ctxIn);
  auto order = jointOrder(mode);
  if (values.size() != order.size()) {
    return InvalidArgument(
        base::Sprintf("%s 模式 %q 需要 %d 个关节值,收到 %d", desc_->model, mode, order.size(), values.size()));
  }
  auto frames = framesForMode(mode);
  if (frames.empty()) return base::Errorf("%s 未定义模式 %q 的控制帧", desc_->model, mode);
  base::MutexLock lock(*mu_);
  return sendFramesLocked(ctx, frames, order, values);
}

base::Error GenericCANDriver::sendFramesLocked(const base::ContextPtr& ctx,
                                               const std::vector<const model::FrameSpec*>& frames,
                                               const std::vector<std::string>& order,
                                               const std::vector<double>& values) {
  const auto& model = desc_->model;
  const int64_t delayMs = desc_->can->interFrameDelayMs;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& spec = *frames[i];
    if (i > 0 && delayMs > 0) {
      if (auto err = waitContext(ctx, std::chrono::milliseconds(delayMs)); !err.ok()) {
        return base::Errorf("%s: 等待 CAN 帧间隔: %w", model, err);
      }
    }
    Payload p(spec);
    for (const auto& m : spec.mapping) {
      const model::Joint* joint = desc_->JointByID(m.joint);
      if (!joint) return base::Errorf("%s: 帧引用未定义关节 %q", model, m.joint);
      auto it = std::find(order.begin(), order.end(), m.joint);
      if (it != order.end()) {
        p.put(m.byteIndex, scaleToProtocol(*joint, values[static_cast<size_t>(it - order.begin())]));
      } else {
        p.put(m.byteIndex, toByte(joint->default_));
      }
    }
    auto frame = canio::NewFrame(canID_, p.span());
    if (!frame.ok()) return base::Errorf("%s: 构造 CAN 帧(cmd=%d): %w", model, spec.commandCode, frame.error());
    if (auto err = sendLocked(ctx, *frame); !err.ok()) {
      return base::Errorf("%s: 发送 CAN 帧(cmd=%d): %w", model, spec.commandCode, err);
    }
  }
  return base::Error();
}

base::Error GenericCANDriver::SetSpeed(const base::ContextPtr& ctxIn, const std::vector<double>& values) {
  auto ctx = orBackground(ctxIn);
  const auto& model = desc_->model;
  std::vector<const model::FrameSpec*> frames;
  size_t channels = 0;
  for (const auto& f : desc_->can->frames) {
    if (f.mode != kSpeedMode) continue;
    frames.push_back(&f);
    channels += f.mapping.size();
  }
  if (frames.empty()) return ErrUnsupported;
  if (values.empty()) return base::Error::New("速度值为空");
  if (values.size() != 1 && values.size() != channels) {
    return InvalidArgument(base::Sprintf("%s 速度需要 1 或 %d 个值,收到 %d", model, channels, values.size()));
  }
  base::MutexLock lock(*mu_);
  const int64_t delayMs = desc_->can->interFrameDelayMs;
  size_t next = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& spec = *frames[i];
    if (i > 0 && delayMs > 0) {
      if (auto err = waitContext(ctx, std::chrono::milliseconds(delayMs)); !err.ok()) {
        return base::Errorf("%s: 等待速度帧间隔: %w", model, err);
      }
    }
    Payload p(spec);
    for (const auto& m : spec.mapping) {
      double v = values.size() == 1 ? values[0] : values[next];
      ++next;
      p.put(m.byteIndex, scaleUnit(v));
    }
    auto frame = canio::NewFrame(canID_, p.span());
    if (!frame.ok()) return base::Errorf("%s: 构造速度帧(cmd=%d): %w", model, spec.commandCode, frame.error());
    if (auto err = sendLocked(ctx, *frame); !err.ok()) {
      return base::Errorf("%s: 发送速度帧(cmd=%d): %w", model, spec.commandCode, err);
    }
  }
  return base::Error();
}

base::Error GenericCANDriver::SetTorque(const base::ContextPtr& ctxIn, const std::vector<double>& values) {
  auto ctx = orBackground(ctxIn);
  const auto& model = desc_->model;
  std::vector<std::string> ids;
  bool fromReads = false;
  for (const auto& r : desc_->can->reads) {
    if (r.kind == "torque") {
      ids.assign(r.commands.begin(), r.commands.end());
      fromReads = true;
      break;
    }
  }
  if (!fromReads) {
    if (const auto* c = desc_->can->CommandByID("torque"); c && c->write) ids.emplace_back("torque");
  }
  if (ids.empty() || values.empty()) return ErrUnsupported;
  std::vector<const model::CANCommandSpec*> cmds;
  size_t channels = 0;
  for (const auto& id : ids) {
    const auto* c = desc_->can->CommandByID(id);
    if (!c || !c->write) return ErrUnsupported;
    cmds.push_back(c);
    channels += c->write->fields.size();
  }
  if (values.size() != 1 && values.size() != channels) {
    return InvalidArgument(base::Sprintf("%s 扭矩需要 1 或 %d 个值,收到 %d", model, channels, values.size()));
  }
  base::MutexLock lock(*mu_);
  const int64_t delayMs = desc_->can->interFrameDelayMs;
  size_t next = 0;
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0 && delayMs > 0) {
      if (auto err = waitContext(ctx, std::chrono::milliseconds(delayMs)); !err.ok()) {
        return base::Errorf("%s: 等待扭矩帧间隔: %w", model, err);
      }
    }
    std::vector<int64_t> ints;
    for (size_t k = 0; k < cmds[i]->write->fields.size(); ++k) {
      double v = values.size() == 1 ? values[0] : values[next];
      ++next;
      ints.push_back(scaleUnit(v));
    }
    auto r = executeCANCommandLocked(ctx, *cmds[i], kOperationWrite, ints);
    if (!r.ok()) return r.error();
  }
  return base::Error();
}

base::Result<std::vector<double>> GenericCANDriver::ReadState(const base::ContextPtr& ctxIn, StateKind kind) {
  auto ctx = orBackground(ctxIn);
  if (kind == StateKind::kPosition) {
    base::MutexLock lock(*mu_);
    return readPositionLocked(ctx);
  }
  return readDeclaredState(ctx, kind);
}

base::Result<std::vector<double>> GenericCANDriver::readPositionLocked(const base::ContextPtr& ctx) {
  const auto& model = desc_->model;
  auto frames = framesForMode("");
  if (frames.empty()) return ErrUnsupported;
  std::vector<double> out;
  std::map<std::string, size_t, std::less<>> index;
  for (const auto& j : desc_->joints) {
    index.try_emplace(j.id, out.size());
    out.push_back(defaultFraction(j));
  }
  for (const auto* spec : frames) {
    drainBus(*bus_);
    const uint8_t q[1] = {spec->commandCode};
    auto frame = canio::NewFrame(canID_, q);
    if (!frame.ok()) {
      return base::Errorf("%s: 构造位置查询帧(cmd=%d): %w", model, spec->commandCode, frame.error());
    }
    if (auto err = sendLocked(ctx, *frame); !err.ok()) {
      return base::Errorf("%s: 发送位置查询帧(cmd=%d): %w", model, spec->commandCode, err);
    }
    auto reply = awaitReply(ctx, spec->commandCode, kPositionReplyTimeout);
    if (!reply.ok()) return base::Errorf("%s: 位置查询(cmd=%d): %w", model, spec->commandCode, reply.error());
    for (const auto& m : spec->mapping) {
      if (m.byteIndex < 0) continue;
      size_t at = static_cast<size_t>(m.byteIndex) + 1;
      if (at >= reply->Data.size()) continue;  // short echo: the joint keeps its default
      auto it = index.find(m.joint);
      if (it == index.end()) continue;
      double f;
      if (scaleFromProtocol(desc_->joints[it->second], reply->Data[at], &f)) out[it->second] = f;
    }
  }
  return out;
}

base::Result<canio::Frame> GenericCANDriver::awaitReply(const base::ContextPtr& ctx, uint8_t code,
                                                        base::Duration limit) {
  auto [wait, cancel] = base::WithTimeout(ctx, limit);
  for (;;) {
    auto f = bus_->ReadOne(wait);
    if (!f.ok()) {
      cancel();
      return base::Errorf("等待应答: %w", f.error());
    }
    emitFrame(emit_, canlog::DirRX, *f);
    // Another hand on the bus may answer the same code at the same time.
    if (fromHand(*f) && !f->Data.empty() && f->Data[0] == code) {
      cancel();
      return std::move(f).value();
    }
  }
}

base::Result<std::vector<double>> GenericCANDriver::readDeclaredState(const base::ContextPtr& ctx, StateKind kind) {
  const auto& model = desc_->model;
  const model::CANReadSpec* spec = nullptr;
  for (const auto& r : desc_->can->reads) {
    if (r.kind == StateKindName(kind)) {
      spec = &r;
      break;
    }
  }
  if (!spec) return ErrUnsupported;
  base::MutexLock lock(*mu_);
  std::vector<double> out;
  for (const auto& id : spec->commands) {
    const auto* cmd = desc_->can->CommandByID(id);
    if (!cmd || !cmd->read) return base::Errorf("%s: 状态 %s 引用了无效功能码 %q", model, StateKindName(kind), id);
    auto r = executeCANCommandLocked(ctx, *cmd, kOperationRead, {});
    if (!r.ok()) return r.error();
    if (!r->Frames || r->Frames->empty() || r->Frames->front().Data.size() < 2) {
      return base::Errorf("%s: 状态 %s 的功能码 0x%02X 没有数据", model, StateKindName(kind), cmd->code);
    }
    const auto& data = r->Frames->front().Data;
    for (size_t i = 1; i < data.size(); ++i) out.push_back(data[i]);
  }
  if (static_cast<int64_t>(out.size()) < spec->len) {
    return base::Errorf("%s: 状态 %s 返回 %d 项,期望 %d", model, StateKindName(kind), out.size(), spec->len);
  }
  out.resize(static_cast<size_t>(std::max<int64_t>(spec->len, 0)));
  return out;
}

base::Result<Tactile> GenericCANDriver::ReadTactile(const base::ContextPtr& ctxIn, int finger) {
  auto ctx = orBackground(ctxIn);
  const auto& tactile = desc_->can->tactile;
  if (!tactile || finger < 0 || static_cast<size_t>(finger) >= tactile->commands.size()) return ErrUnsupported;
  const auto* cmd = desc_->can->CommandByID(tactile->commands[static_cast<size_t>(finger)]);
  if (!cmd) return ErrUnsupported;

  // The lock covers the exchange only; assembling the matrix needs no bus.
  auto r = [&] {
    base::MutexLock lock(*mu_);
    return executeCANCommandLocked(ctx, *cmd, kOperationRead, {});
  }();
  if (!r.ok()) return r.error();

  const int64_t rows = tactile->rows, cols = tactile->cols;
  const int64_t cells = rows > 0 && cols > 0 ? rows * cols : 0;
  std::vector<int64_t> data(static_cast<size_t>(cells), 0);
  const bool coordinate = tactile->indexMode == "coordinate";
  size_t received = r->Frames ? r->Frames->size() : 0;
  for (size_t i = 0; i < received; ++i) {
    const auto& payload = (*r->Frames)[i].Data;
    if (payload.size() <= 2) continue;
    const int64_t c = payload[1];
    const int64_t n = static_cast<int64_t>(payload.size()) - 2;
    int64_t start = c * n;
    if (coordinate) {
      const int64_t hi = c >> 4, lo = c & 0x0F;
      start = hi < rows && lo < cols ? hi * cols + lo : static_cast<int64_t>(i) * n;
    }
    for (int64_t k = 0; k < n; ++k) {
      int64_t at = start + k;
      if (at >= 0 && at < cells) data[static_cast<size_t>(at)] = payload[static_cast<size_t>(k + 2)];
    }
  }
  Tactile t;
  t.Finger = finger;
  t.Name = fingerName(finger);
  t.Rows = rows;
  t.Cols = cols;
  t.Online = received > 0;
  t.Data = std::move(data);
  return t;
}

base::Result<driver::DeviceInfo> GenericCANDriver::DeviceInfo(const base::ContextPtr& ctxIn) {
  auto ctx = orBackground(ctxIn);
  base::MutexLock lock(*mu_);
  driver::DeviceInfo info;
  info.Model = desc_->model;
  info.HandSide = side_;
  info.Protocol = "CAN";
  if (auto s = QueryDeviceString(ctx, *bus_, canID_, emit_); s.ok()) {
    info.SerialNumber = trimDeviceText(*s);
  } else if (auto id = QueryDeviceIdentity64(ctx, *bus_, canID_, emit_); id.ok()) {
    info.DeviceUID = hexUpper(*id);
  }
  struct Field {
    const char* id;
    std::string driver::DeviceInfo::*member;
  };
  static const Field kVersions[] = {
      {"hardware-version", &driver::DeviceInfo::HardwareVersion},
      {"software-version", &driver::DeviceInfo::SoftwareVersion},
      {"mechanical-version", &driver::DeviceInfo::MechanicalVersion},
  };
  for (const auto& f : kVersions) {
    const auto* cmd = desc_->can->CommandByID(f.id);
    if (!cmd || !cmd->read) continue;
    auto r = executeCANCommandLocked(ctx, *cmd, kOperationRead, {});
    if (r.ok() && !r->Text.empty()) info.*(f.member) = r->Text;
  }
  return info;
}

}  // namespace driver
