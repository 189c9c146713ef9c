#include <cmath>

#include "base/format.h"
#include "hands/r7/r7.h"
#include "hands/wire.h"

namespace hands::r7 {

namespace {

constexpr uint32_t kMatchMask = 0x1FFFE000;  // class, write flag, command, sub-command

uint8_t srcOf(uint32_t id) { return (id >> 3) & 0x1F; }
uint8_t dstOf(uint32_t id) { return (id >> 8) & 0x1F; }
bool isWrite(uint32_t id) { return (id >> 25) & 1; }

const uint8_t kEmptyPayload[2] = {0, 0};

std::vector<uint8_t> jointBatch(const std::array<uint16_t, kJoints>& v) {
  std::vector<uint8_t> out(2 + 2 * kJoints);
  out[0] = 2 * kJoints;
  out[1] = 0;
  for (int i = 0; i < kJoints; ++i) {
    out[2 + 2 * i] = static_cast<uint8_t>(v[i] >> 8);
    out[3 + 2 * i] = static_cast<uint8_t>(v[i]);
  }
  return out;
}

base::Result<std::array<uint16_t, kJoints>> decode16(const std::vector<uint8_t>& d) {
  if (d.size() < 2 * kJoints) return base::Errorf("关节数据不足: %d 字节", d.size());
  std::array<uint16_t, kJoints> out{};
  for (int i = 0; i < kJoints; ++i) out[i] = static_cast<uint16_t>((d[2 * i] << 8) | d[2 * i + 1]);
  return out;
}

// Checks one tactile segment and gives its data bytes.
base::Result<std::span<const uint8_t>> checkSegment(std::span<const uint8_t> d, uint8_t control, uint8_t length) {
  if (d.size() < static_cast<size_t>(length) + 3) return base::Errorf("帧过短: %d 字节", d.size());
  if (d[1] != control) return base::Errorf("事务控制=0x%02X，期望 0x%02X", d[1], control);
  if (d[0] != length) return base::Errorf("段长度=%d，期望 %d", d[0], length);
  RETURN_IF_ERROR(StatusError(d[2]));
  return d.subspan(3, length);
}

}  // namespace

uint32_t BuildCANID(bool write, uint8_t cmd, uint8_t sub, uint8_t dst, uint8_t src) {
  return (uint32_t(write ? 1 : 0) << 25) | (uint32_t(cmd & 0x0F) << 21) | (uint32_t(sub) << 13) |
         (uint32_t(dst & 0x1F) << 8) | (uint32_t(src & 0x1F) << 3);
}

uint32_t ResponseCANID(uint32_t requestID) {
  return (requestID & kMatchMask) | (uint32_t(srcOf(requestID)) << 8) | (uint32_t(dstOf(requestID)) << 3);
}

bool IsRequestEcho(std::span<const uint8_t> data) {
  return data.size() >= 2 && data[0] == 0 && data[1] == 0 && (data.size() == 2 || data[2] > 240);
}

bool MatchResponse(uint32_t requestID, uint32_t receivedID, std::span<const uint8_t> data) {
  if (data.size() < 2 || IsRequestEcho(data)) return false;
  bool idOK = receivedID == ResponseCANID(requestID) || receivedID == requestID ||
              ((receivedID & kMatchMask) == (requestID & kMatchMask) && srcOf(receivedID) == dstOf(requestID) &&
               dstOf(receivedID) == srcOf(requestID));
  if (!idOK) return false;
  if (isWrite(requestID)) return data.size() > 2 && data[0] == 0 && data[1] == 0;
  // A read answer of length 0 is still the answer: a device that refuses a
  // read says so with n = 0 and a status byte (00 00 12), and the caller must
  // hear that status rather than wait for a time-out.
  return data.size() > 2;
}

base::Result<std::vector<uint8_t>> DecodeReadAnswer(std::span<const uint8_t> d) {
  if (d.size() < 3) return base::Errorf("读应答过短: %d 字节", d.size());
  RETURN_IF_ERROR(StatusError(d[2]));
  size_t n = d[0];
  if (n == 0) return std::vector<uint8_t>{};
  if (d.size() - 3 < n) return base::Errorf("读应答数据不完整: 期望 %d，实际 %d", n, d.size() - 3);
  return std::vector<uint8_t>(d.begin() + 3, d.begin() + 3 + static_cast<ptrdiff_t>(n));
}

base::Result<std::vector<uint8_t>> AssembleTactile(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  auto a = checkSegment(first, kSegFirst, kSegFirstLen);
  if (!a.ok()) return base::Wrap("触觉第1帧", a.error());
  auto b = checkSegment(second, kSegSecond, kSegSecondLen);
  if (!b.ok()) return base::Wrap("触觉第2帧", b.error());
  std::vector<uint8_t> out(a->begin(), a->end());
  out.insert(out.end(), b->begin(), b->end());
  return out;
}

std::string StatusString(uint8_t status) {
  switch (status) {
    case 0x00:
      return "成功";
    case 0x10:
      return "DLC或数据长度不匹配";
    case 0x11:
      return "参数越界或非法值";
    case 0x12:
      return "不支持的命令码";
    case 0x13:
      return "无效子命令";
    case 0x14:
      return "数据格式错误";
    case 0x20:
      return "权限不足（未解锁配置）";
    case 0x21:
      return "未标定零点";
    case 0x22:
      return "电机未使能";
    case 0x23:
      return "设备当前状态不允许操作";
    case 0x24:
      return "设备未配置";
    case 0x30:
      return "读取电机数据异常";
    case 0x31:
      return "写入电机数据异常";
    default:
      return base::Sprintf("未知状态码 0x%02X", status);
  }
}

base::Error StatusError(uint8_t status) {
  if (status == 0) return {};
  return base::Errorf("设备返回: %s", StatusString(status));
}

std::string DeviceInfo::HandSide() const {
  switch (HandType) {
    case 0:
      return "left";
    case 1:
      return "right";
    default:
      return "unknown";
  }
}

base::Result<DeviceInfo> DecodeDeviceInfo(std::span<const uint8_t> d) {
  if (d.size() != 18) return base::Errorf("DeviceInFo 长度=%d，期望 %d", d.size(), 18);
  DeviceInfo info;
  info.ProductID = d[0];
  info.SerialNumber = (uint32_t(d[1]) << 24) | (uint32_t(d[2]) << 16) | (uint32_t(d[3]) << 8) | d[4];
  for (int i = 0; i < 3; ++i) {
    info.SoftwareVersion[i] = d[5 + i];
    info.HardwareVersion[i] = d[8 + i];
    info.StructureVersion[i] = d[11 + i];
  }
  info.NodeID = d[14];
  if (info.NodeID < 1 || info.NodeID > 31) return base::Errorf("DeviceInFo NodeID=%d 超出 1~31", info.NodeID);
  info.HandType = d[15];
  info.SensorType = d[16];
  info.Origin = d[17];
  return info;
}

base::Result<uint8_t> TactileSubCommand(int finger) {
  if (finger < 0 || finger > 4) return base::Errorf("无效手指索引: %d", finger);
  return static_cast<uint8_t>(finger + 1);
}

canfd::FrameConfig DefaultFrameConfig() { return canfd::FrameConfig{true, false, canfd::PaddingDLC}; }

Client::Client(canfd::SessionPtr session, uint8_t dst, uint8_t src, base::Duration timeout, base::LoggerPtr logger,
               canlog::Emitter emit, canfd::FrameConfig config)
    : session_(std::move(session)),
      dst_(dst),
      src_(src),
      timeout_(timeout <= base::Duration::zero() ? base::Duration(kDefaultTimeout) : timeout),
      logger_(std::move(logger)),
      emit_(std::move(emit)),
      config_(std::move(config)) {}

ClientPtr NewClientSession(canfd::SessionPtr session, uint8_t dst, uint8_t src, base::Duration timeout,
                           base::LoggerPtr logger, canlog::Emitter emit, std::optional<canfd::FrameConfig> config) {
  return std::make_shared<Client>(std::move(session), dst, src, timeout, std::move(logger), std::move(emit),
                                  config.value_or(DefaultFrameConfig()));
}

ClientPtr NewClient(const canio::BusPtr& bus, uint8_t dst, uint8_t src, base::Duration timeout, base::LoggerPtr logger,
                    canlog::Emitter emit, std::optional<canfd::FrameConfig> config) {
  return NewClientSession(canfd::SharedSession(bus), dst, src, timeout, std::move(logger), std::move(emit),
                          std::move(config));
}

void Client::report(const char* dir, uint32_t id, std::span<const uint8_t> data) {
  reportFrame(emit_, logger_, dir, id, data);
}

base::Error Client::sendRequest(canfd::Transport& t, const base::ContextPtr& ctx, uint32_t id,
                                std::span<const uint8_t> payload, const char* buildStep) {
  auto f = canfd::NewFrame(id, payload, config_);
  if (!f.ok()) return base::Wrap(buildStep, f.error());
  report(canlog::DirTX, id, f->Data);
  return base::Wrap("发送", t.Send(ctx, *f));
}

base::Result<canio::Frame> Client::waitOneResponse(canfd::Transport& t, const base::ContextPtr& ctx,
                                                   uint32_t requestID) {
  const uint32_t expected = ResponseCANID(requestID);
  const auto deadline = base::Clock::now() + timeout_;
  uint32_t lastRX = 0;
  int rejected = 0;
  FrameWait wait(ctx, deadline);
  while (base::Clock::now() < deadline) {
    auto r = wait.Read(t);
    if (!r.ok()) {
      if (ctx && ctx->Done()) return ctx->Err();
      pauseAfterReadError(deadline);
      continue;
    }
    if (MatchResponse(requestID, r->ID, r->Data)) {
      report(canlog::DirRX, r->ID, r->Data);
      return std::move(r).value();
    }
    ++rejected;
    lastRX = r->ID;
  }
  return base::Errorf("超时 期望=0x%08X 最近RX=0x%08X 共收%d帧", expected, lastRX, rejected);
}

base::Error Client::sendOnly(const base::ContextPtr& ctx, uint8_t sub, std::span<const uint8_t> payload) {
  return canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    canfd::Drain(t);
    return sendRequest(t, ctx, BuildCANID(true, kCmdControl, sub, dst_, src_), payload, "构造写帧");
  });
}

base::Error Client::writeAck(const base::ContextPtr& ctx, uint8_t sub) {
  return canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    canfd::Drain(t);
    const uint32_t id = BuildCANID(true, kCmdControl, sub, dst_, src_);
    RETURN_IF_ERROR(sendRequest(t, ctx, id, kEmptyPayload, "构造写帧"));
    auto ans = waitOneResponse(t, ctx, id);
    if (!ans.ok()) return base::Wrap("等待应答", ans.error());
    if (ans->Data.size() <= 2) return base::Errorf("写应答过短: %d 字节", ans->Data.size());
    return StatusError(ans->Data[2]);
  });
}

base::Result<std::vector<uint8_t>> Client::readSingle(const base::ContextPtr& ctx, uint8_t cmd, uint8_t sub) {
  std::vector<uint8_t> out;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    canfd::Drain(t);
    const uint32_t id = BuildCANID(false, cmd, sub, dst_, src_);
    RETURN_IF_ERROR(sendRequest(t, ctx, id, kEmptyPayload, "构造读帧"));
    auto ans = waitOneResponse(t, ctx, id);
    if (!ans.ok()) return base::Wrap("等待应答", ans.error());
    ASSIGN_OR_RETURN(out, DecodeReadAnswer(ans->Data));
    return {};
  }));
  return out;
}

base::Error Client::Enable(const base::ContextPtr& ctx) { return writeAck(ctx, kSubEnable); }
base::Error Client::Disable(const base::ContextPtr& ctx) { return writeAck(ctx, kSubDisable); }

base::Error Client::SetPositions(const base::ContextPtr& ctx, const std::array<int16_t, kJoints>& v) {
  std::array<uint16_t, kJoints> u{};
  for (int i = 0; i < kJoints; ++i) u[i] = static_cast<uint16_t>(v[i]);
  return sendOnly(ctx, kSubPositions, jointBatch(u));
}

base::Error Client::SetTorques(const base::ContextPtr& ctx, const std::array<uint16_t, kJoints>& v) {
  return sendOnly(ctx, kSubTorques, jointBatch(v));
}

base::Error Client::SetSpeeds(const base::ContextPtr& ctx, const std::array<uint16_t, kJoints>& v) {
  return sendOnly(ctx, kSubSpeeds, jointBatch(v));
}

base::Result<std::array<int16_t, kJoints>> Client::GetPositions(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto d, readSingle(ctx, kCmdRead, kSubPositions));
  ASSIGN_OR_RETURN(auto u, decode16(d));
  std::array<int16_t, kJoints> out{};
  for (int i = 0; i < kJoints; ++i) out[i] = static_cast<int16_t>(u[i]);
  return out;
}

base::Result<std::array<uint16_t, kJoints>> Client::GetCurrents(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto d, readSingle(ctx, kCmdRead, kSubCurrents));
  return decode16(d);
}

base::Result<std::array<uint16_t, kJoints>> Client::GetSpeeds(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto d, readSingle(ctx, kCmdRead, kSubSpeeds));
  return decode16(d);
}

base::Result<std::array<int8_t, kJoints>> Client::GetTemperatures(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto d, readSingle(ctx, kCmdRead, kSubTemperatures));
  if (d.size() < kJoints) return base::Errorf("温度数据不足: %d 字节", d.size());
  std::array<int8_t, kJoints> out{};
  for (int i = 0; i < kJoints; ++i) out[i] = static_cast<int8_t>(d[i]);
  return out;
}

base::Result<DeviceInfo> Client::GetDeviceInfo(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto d, readSingle(ctx, kCmdInfo, kSubDeviceInfo));
  return DecodeDeviceInfo(d);
}

base::Result<uint8_t> Client::ReadNodeID(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto d, readSingle(ctx, kCmdInfo, kSubNodeID));
  if (d.empty()) return base::Error::New("NodeID 数据为空");
  return d[0];
}

base::Result<std::vector<uint8_t>> Client::GetTactile(const base::ContextPtr& ctx, int finger) {
  ASSIGN_OR_RETURN(uint8_t sub, TactileSubCommand(finger));
  std::vector<uint8_t> out;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    canfd::Drain(t);
    const uint32_t id = BuildCANID(false, kCmdTactile, sub, dst_, src_);
    const uint32_t expected = ResponseCANID(id);
    RETURN_IF_ERROR(sendRequest(t, ctx, id, kEmptyPayload, "构造读帧"));
    const auto deadline = base::Clock::now() + timeout_;
    FrameWait wait(ctx, deadline);
    std::optional<canio::Frame> first, second;
    while (!(first && second)) {
      if (base::Clock::now() >= deadline) {
        return base::Errorf("触觉读超时: 已收第1帧=%v 第2帧=%v（期望 ID=0x%08X 事务 0x10/0x11）", first.has_value(),
                            second.has_value(), expected);
      }
      // The next segment frame of this answer.
      std::optional<canio::Frame> seg;
      while (!seg) {
        if (base::Clock::now() >= deadline) {
          // Once a segment is in, the answer has started: say which part is
          // missing rather than that nothing came.
          if (first || second) break;
          return base::Errorf("等待触觉应答超时 0x%08X", expected);
        }
        auto r = wait.Read(t);
        if (!r.ok()) {
          if (ctx && ctx->Done()) return ctx->Err();
          pauseAfterReadError(deadline);
          continue;
        }
        if (r->ID != expected || r->Data.size() < 3 || (r->Data[1] != kSegFirst && r->Data[1] != kSegSecond)) {
          continue;
        }
        seg = std::move(r).value();
      }
      if (!seg) continue;  // the deadline check above reports the missing segment
      report(canlog::DirRX, seg->ID, seg->Data);
      if (seg->Data[1] == kSegFirst) {
        if (!first) first = std::move(seg);
      } else if (!second) {
        second = std::move(seg);
      }
    }
    ASSIGN_OR_RETURN(out, AssembleTactile(first->Data, second->Data));
    return {};
  }));
  return out;
}

}  // namespace hands::r7
