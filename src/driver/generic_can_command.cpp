#include <algorithm>

#include "base/format.h"
#include "driver/c0.h"
#include "driver/generic_can.h"

namespace driver {

namespace {

constexpr size_t kMaxRequest = 8;

base::ContextPtr orBackground(const base::ContextPtr& ctx) { return ctx ? ctx : base::Context::Background(); }

bool matchesAny(const model::CANCommandResponseSpec& r) { return r.match == "any"; }

}  // namespace

base::Result<std::vector<uint8_t>> buildCANCommandRequest(const CANCommandOperation& operation,
                                                          const std::vector<int64_t>& values,
                                                          const model::CANCommandSpec& cmd) {
  std::vector<uint8_t> req{cmd.code};
  if (operation == kOperationRead) {
    if (!cmd.read) return base::Errorf("%w: 功能码 0x%02X 不支持查询", ErrUnsupported, cmd.code);
    if (!values.empty()) return base::Errorf("%w: 查询功能码 0x%02X 不接受 values", ErrInvalidArgument, cmd.code);
    req.insert(req.end(), cmd.read->payload.begin(), cmd.read->payload.end());
  } else if (operation == kOperationWrite) {
    if (!cmd.write) return base::Errorf("%w: 功能码 0x%02X 不支持设置", ErrUnsupported, cmd.code);
    const auto& w = *cmd.write;
    if (!w.fixed.empty()) {
      if (!values.empty()) {
        return base::Errorf("%w: 固定功能码 0x%02X 不接受 values", ErrInvalidArgument, cmd.code);
      }
      req.insert(req.end(), w.fixed.begin(), w.fixed.end());
    } else {
      std::vector<int64_t> vals = values;
      if (vals.empty() && w.defaults.size() == w.fields.size()) vals.assign(w.defaults.begin(), w.defaults.end());
      if (vals.size() != w.fields.size()) {
        return base::Errorf("%w: 功能码 0x%02X 需要 %d 个参数,收到 %d", ErrInvalidArgument, cmd.code, w.fields.size(),
                            vals.size());
      }
      req.insert(req.end(), w.prefix.begin(), w.prefix.end());
      const int64_t lo = w.min, hi = w.EffectiveMax();
      for (size_t i = 0; i < vals.size(); ++i) {
        if (vals[i] < lo || vals[i] > hi) {
          return base::Errorf("%w: 功能码 0x%02X 参数 %q 必须为 %d~%d", ErrInvalidArgument, cmd.code, w.fields[i], lo,
                              hi);
        }
        // A declared range above 255 cannot fit the byte; refuse rather than
        // send a wrapped value.
        if (vals[i] < 0 || vals[i] > 255) {
          return base::Errorf("%w: 功能码 0x%02X 参数 %q 必须为 %d~%d", ErrInvalidArgument, cmd.code, w.fields[i],
                              std::max<int64_t>(lo, 0), std::min<int64_t>(hi, 255));
        }
        req.push_back(static_cast<uint8_t>(vals[i]));
      }
    }
  } else {
    return base::Errorf("%w: 未知功能码操作 %q", ErrInvalidArgument, operation);
  }
  if (req.size() > kMaxRequest) return base::Errorf("%w: 功能码 0x%02X 请求超过 8 字节", ErrInvalidArgument, cmd.code);
  return req;
}

base::Result<CANCommandResult> GenericCANDriver::ExecuteCANCommand(const base::ContextPtr& ctx,
                                                                   const std::string& commandID,
                                                                   const CANCommandOperation& operation,
                                                                   const std::vector<int64_t>& values) {
  const model::CANCommandSpec* cmd = desc_->CommandByID(commandID);
  if (!cmd) return base::Errorf("%w: %s 未定义功能码 %q", ErrUnsupported, desc_->model, commandID);
  base::MutexLock lock(*mu_);
  return executeCANCommandLocked(orBackground(ctx), *cmd, operation, values);
}

base::Result<CANCommandResult> GenericCANDriver::executeCANCommandLocked(const base::ContextPtr& ctx,
                                                                         const model::CANCommandSpec& cmd,
                                                                         const CANCommandOperation& operation,
                                                                         const std::vector<int64_t>& values) {
  const auto& model = desc_->model;
  ASSIGN_OR_RETURN(auto req, buildCANCommandRequest(operation, values, cmd));
  drainBus(*bus_);
  auto frame = canio::NewFrame(canID_, req);
  if (!frame.ok()) return base::Errorf("%s: 构造功能码 0x%02X: %w", model, cmd.code, frame.error());
  if (auto err = sendLocked(ctx, *frame); !err.ok())
    return base::Errorf("%s: 发送功能码 0x%02X: %w", model, cmd.code, err);

  CANCommandResult result;
  result.CommandID = cmd.id;
  result.Code = cmd.code;
  if (!cmd.response) {
    result.Frames.emplace();  // no reply expected: an empty list, not null
    return result;
  }
  ASSIGN_OR_RETURN(auto frames, collectCANCommandResponses(ctx, cmd));
  std::vector<CANCommandFrame> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(CANCommandFrame{f.ID, std::vector<int>(f.Data.begin(), f.Data.end())});
  result.Frames = std::move(out);
  result.Text = formatCANCommandText(cmd, frames);
  return result;
}

base::Result<std::vector<canio::Frame>> GenericCANDriver::collectCANCommandResponses(const base::ContextPtr& ctx,
                                                                                     const model::CANCommandSpec& cmd) {
  const auto& model = desc_->model;
  const auto& resp = *cmd.response;
  base::Duration limit =
      resp.timeoutMs >= 1 ? base::Duration(std::chrono::milliseconds(resp.timeoutMs)) : kDefaultCommandTimeout;
  auto [wait, cancel] = base::WithTimeout(ctx, limit);
  std::vector<canio::Frame> kept;
  base::Error waitErr;
  for (;;) {
    auto f = bus_->ReadOne(wait);
    if (!f.ok()) {
      waitErr = f.error();
      break;
    }
    emitFrame(emit_, canlog::DirRX, *f);
    // Only this hand's frames: "any" lifts the check of byte 0, not of the
    // sender, since another hand on the bus may be talking at the same time.
    bool match = fromHand(*f) && (matchesAny(resp) || (!f->Data.empty() && f->Data[0] == cmd.code));
    if (!match) continue;
    if (resp.length > 0 && static_cast<int64_t>(f->Data.size()) != resp.length) {
      cancel();
      return base::Errorf("%s: 功能码 0x%02X 应答 DLC=%d,期望 %d", model, cmd.code, f->Data.size(), resp.length);
    }
    kept.push_back(std::move(f).value());
    if (resp.mode == "single") break;
    if (resp.frameCount > 0 && static_cast<int64_t>(kept.size()) >= resp.frameCount) break;
  }
  if (waitErr.ok()) {
    cancel();
    return kept;
  }
  // A multi-frame answer has no end marker other than its count: when the
  // limit passes with frames in hand, they are the answer.
  bool limitReached = base::Is(waitErr, base::ErrDeadlineExceeded) && !ctx->Done();
  cancel();
  if (resp.mode == "multi" && !kept.empty() && limitReached) return kept;
  return base::Errorf("%s: 等待功能码 0x%02X 应答: %w", model, cmd.code, waitErr);
}

std::string formatCANCommandText(const model::CANCommandSpec& cmd, const std::vector<canio::Frame>& frames) {
  if (!cmd.response || frames.empty()) return "";
  const auto& resp = *cmd.response;
  if (resp.format == "version") {
    const auto& d = frames.front().Data;
    if (d.size() <= 3) return "";
    size_t n = d.size();
    return base::Sprintf("V%d.%d.%d", d[n - 3], d[n - 2], d[n - 1]);
  }
  if (resp.format == "segmented-ascii") {
    std::vector<const canio::Frame*> order;
    for (const auto& f : frames) order.push_back(&f);
    auto seg = [](const canio::Frame* f) { return f->Data.size() > 1 ? static_cast<int>(f->Data[1]) : -1; };
    std::stable_sort(order.begin(), order.end(),
                     [&](const canio::Frame* a, const canio::Frame* b) { return seg(a) < seg(b); });
    std::string text;
    for (const auto* f : order) {
      if (f->Data.size() > 2) text.append(f->Data.begin() + 2, f->Data.end());
    }
    return trimDeviceText(text);
  }
  if (resp.format == "ascii") {
    std::string text;
    for (const auto& f : frames) {
      size_t from = (!f.Data.empty() && f.Data[0] == cmd.code && !matchesAny(resp)) ? 1 : 0;
      if (from < f.Data.size()) text.append(f.Data.begin() + static_cast<ptrdiff_t>(from), f.Data.end());
    }
    return trimDeviceText(text);
  }
  return "";
}

}  // namespace driver
