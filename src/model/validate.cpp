// Descriptor validation and position resolution.
//
// Validate guards start-up: one bad descriptor rejects the whole catalogue,
// so every check returns at the first failure with a message that names the
// model and the offending item.

#include <cmath>
#include <set>

#include "base/format.h"
#include "model/descriptor.h"

namespace model {

namespace {

bool contains(std::initializer_list<std::string_view> set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

base::Error validateJoints(const Descriptor& d) {
  std::set<std::string, std::less<>> seen;
  for (const auto& j : d.joints) {
    if (j.id.empty()) return base::Errorf("%s: joint 缺少 id", d.model);
    if (!seen.insert(j.id).second) return base::Errorf("%s: joint id %q 重复", d.model, j.id);
    if (!std::isfinite(j.min) || !std::isfinite(j.max) || !std::isfinite(j.default_)) {
      return base::Errorf("%s: joint %q 范围必须为有限数值", d.model, j.id);
    }
    if (j.min > j.max) return base::Errorf("%s: joint %q 的 min 不能大于 max", d.model, j.id);
    if (j.default_ < j.min || j.default_ > j.max) {
      return base::Errorf("%s: joint %q 的 default 超出范围", d.model, j.id);
    }
  }
  return {};
}

base::Error validateControlModes(const Descriptor& d) {
  std::set<std::string, std::less<>> seen;
  for (const auto& m : d.controlModes) {
    if (m.id.empty()) return base::Errorf("%s: controlMode 缺少 id", d.model);
    if (!seen.insert(m.id).second) {
      return base::Errorf("%s: controlMode id %q 重复", d.model, m.id);
    }
    std::set<std::string, std::less<>> refs;
    for (const auto& ref : m.jointRefs) {
      if (d.JointByID(ref) == nullptr) {
        return base::Errorf("%s: controlMode %q 引用了未定义关节 %q", d.model, m.id, ref);
      }
      if (!refs.insert(ref).second) {
        return base::Errorf("%s: controlMode %q 重复引用关节 %q", d.model, m.id, ref);
      }
    }
  }
  return {};
}

base::Error validateCommandWrite(const Descriptor& d, const CANCommandSpec& c) {
  const CANCommandWriteSpec& w = *c.write;
  if (!w.fixed.empty() && (!w.prefix.empty() || !w.fields.empty() || !w.defaults.empty())) {
    return base::Errorf("%s: can.commands %q fixed 不能与 prefix/fields/defaults 混用", d.model, c.id);
  }
  // One byte of every frame is the function code, which leaves seven.
  if (w.fixed.size() > 7 || w.prefix.size() + w.fields.size() > 7) {
    return base::Errorf("%s: can.commands %q 设置帧超过 8 字节", d.model, c.id);
  }
  if (!w.defaults.empty() && w.defaults.size() != w.fields.size()) {
    return base::Errorf("%s: can.commands %q defaults 必须与 fields 等长", d.model, c.id);
  }
  const int64_t max = w.EffectiveMax();
  if (w.min < 0 || w.min > 255 || max < w.min || max > 255) {
    return base::Errorf("%s: can.commands %q 写入范围无效", d.model, c.id);
  }
  for (uint8_t def : w.defaults) {
    if (def < w.min || def > max) {
      return base::Errorf("%s: can.commands %q 默认值 %d 超出范围", d.model, c.id, def);
    }
  }
  return {};
}

base::Error validateCommandResponse(const Descriptor& d, const CANCommandSpec& c) {
  const CANCommandResponseSpec& r = *c.response;
  if (r.mode != "single" && r.mode != "multi") {
    return base::Errorf("%s: can.commands %q response.mode 必须为 single 或 multi", d.model, c.id);
  }
  if (!r.match.empty() && r.match != "code" && r.match != "any") {
    return base::Errorf("%s: can.commands %q response.match 必须为 code 或 any", d.model, c.id);
  }
  if (!r.format.empty() && !contains({"ascii", "bytes", "tactile", "version", "segmented-ascii"}, r.format)) {
    return base::Errorf("%s: can.commands %q response.format 未知", d.model, c.id);
  }
  if (r.length < 0 || r.length > 8 || r.frameCount < 0 || r.timeoutMs < 0) {
    return base::Errorf("%s: can.commands %q response 参数无效", d.model, c.id);
  }
  if (r.mode == "single" && r.frameCount > 1) {
    return base::Errorf("%s: can.commands %q 单帧应答不能要求多帧", d.model, c.id);
  }
  return {};
}

base::Error validateCommands(const Descriptor& d, const CANSpec& can) {
  std::set<std::string, std::less<>> seen;
  for (const auto& c : can.commands) {
    if (c.id.empty() || c.name.empty() || c.category.empty()) {
      return base::Errorf("%s: can.commands 必须提供 id/name/category", d.model);
    }
    if (!contains({"motion", "sensor", "status", "device", "tactile", "configuration"}, c.category)) {
      return base::Errorf("%s: can.commands %q category %q 未知", d.model, c.id, c.category);
    }
    if (!seen.insert(c.id).second) return base::Errorf("%s: can.commands id %q 重复", d.model, c.id);
    if (!c.read && !c.write) return base::Errorf("%s: can.commands %q 必须可读或可写", d.model, c.id);
    if (c.read && c.read->payload.size() > 7) {
      return base::Errorf("%s: can.commands %q 查询帧超过 8 字节", d.model, c.id);
    }
    if (c.write) RETURN_IF_ERROR(validateCommandWrite(d, c));
    if (c.response) RETURN_IF_ERROR(validateCommandResponse(d, c));
    // A query without a declared answer could never be collected.
    if (c.read && !c.response) {
      return base::Errorf("%s: can.commands %q 可读命令必须声明 response", d.model, c.id);
    }
  }
  return {};
}

base::Error validateCAN(const Descriptor& d) {
  if (!d.can) return base::Errorf("%s: family=can 必须提供 can 段", d.model);
  const CANSpec& can = *d.can;
  if (auto r = parseHexU32(can.idLeft); !r.ok()) {
    return base::Errorf("%s: idLeft 非法: %w", d.model, r.error());
  }
  if (auto r = parseHexU32(can.idRight); !r.ok()) {
    return base::Errorf("%s: idRight 非法: %w", d.model, r.error());
  }
  if (can.interFrameDelayMs < 0) return base::Errorf("%s: can.interFrameDelayMs 不能为负数", d.model);

  for (const auto& f : can.frames) {
    if (f.length < 1 || f.length > 8) {
      return base::Errorf("%s: 帧(cmd=%d) 长度必须为 1~8", d.model, f.commandCode);
    }
    for (const auto& m : f.mapping) {
      // Speed frames carry per-joint speeds under free labels.
      if (f.mode != "speed" && d.JointByID(m.joint) == nullptr) {
        return base::Errorf("%s: 帧(cmd=%d) 引用了未定义关节 %q", d.model, f.commandCode, m.joint);
      }
      // Byte 0 is the command code, so index i lands on byte i+1.
      if (m.byteIndex < 0 || m.byteIndex >= f.length - 1) {
        return base::Errorf("%s: 帧(cmd=%d) 映射 %q byteIndex=%d 超出帧长 %d", d.model, f.commandCode, m.joint,
                            m.byteIndex, f.length);
      }
    }
  }

  RETURN_IF_ERROR(validateCommands(d, can));

  std::set<std::string, std::less<>> kinds;
  for (const auto& r : can.reads) {
    if (!IsReadKind(r.kind) || r.len < 1 || r.commands.empty()) {
      return base::Errorf("%s: can.reads kind %q 定义无效", d.model, r.kind);
    }
    if (!r.labels.empty() && static_cast<int64_t>(r.labels.size()) != r.len) {
      return base::Errorf("%s: can.reads kind %q labels 必须与 len 等长", d.model, r.kind);
    }
    if (!kinds.insert(r.kind).second) return base::Errorf("%s: can.reads kind %q 重复", d.model, r.kind);
    for (const auto& id : r.commands) {
      const CANCommandSpec* c = can.CommandByID(id);
      if (c == nullptr || !c->read) {
        return base::Errorf("%s: can.reads kind %q 引用了不可读命令 %q", d.model, r.kind, id);
      }
    }
  }
  if (d.HasCapability("query") && can.reads.empty()) {
    return base::Errorf("%s: query 能力必须声明 can.reads", d.model);
  }
  if (d.HasCapability("canCommands") && can.commands.empty()) {
    return base::Errorf("%s: canCommands 能力必须声明 can.commands", d.model);
  }
  if (can.tactile) {
    const CANTactileSpec& t = *can.tactile;
    if (t.rows < 1 || t.cols < 1 || t.commands.empty()) {
      return base::Errorf("%s: can.tactile 必须提供有效尺寸和命令", d.model);
    }
    if (t.indexMode != "coordinate" && t.indexMode != "sequence") {
      return base::Errorf("%s: can.tactile.indexMode 必须为 coordinate 或 sequence", d.model);
    }
    for (const auto& id : t.commands) {
      const CANCommandSpec* c = can.CommandByID(id);
      if (c == nullptr || !c->read || !c->response || c->response->mode != "multi") {
        return base::Errorf("%s: can.tactile 引用了非多帧查询命令 %q", d.model, id);
      }
    }
  }
  if (d.HasCapability("tactile") && !can.tactile) {
    return base::Errorf("%s: tactile 能力必须声明 can.tactile", d.model);
  }
  return {};
}

base::Error validateFullVector(const Descriptor& d) {
  if (d.canfd->positionWritePolicy != kFullVectorPolicy) {
    return base::Errorf("%s: canfd.positionWritePolicy 必须为 full-vector", d.model);
  }
  if (d.controlModes.size() != 1) {
    return base::Errorf("%s: full-vector 型号必须且只能定义一个完整位置 controlMode", d.model);
  }
  const auto& refs = d.controlModes[0].jointRefs;
  if (refs.size() != d.joints.size()) {
    return base::Errorf("%s: full-vector controlMode 必须覆盖全部 %d 个关节", d.model, d.joints.size());
  }
  for (size_t i = 0; i < refs.size(); ++i) {
    if (refs[i] != d.joints[i].id) {
      return base::Errorf("%s: full-vector controlMode 第 %d 项应为关节 %q", d.model, i, d.joints[i].id);
    }
  }
  return {};
}

base::Error validateTactileFD(const Descriptor& d, const TactileSpec& t) {
  if (t.fingers < 0 || t.rows < 0 || t.cols < 0) {
    return base::Errorf("%s: canfd.tactile 尺寸不能为负数", d.model);
  }
  if (t.dynamic || !t.sensors.empty()) {
    std::set<int64_t> seen;
    for (const auto& s : t.sensors) {
      if (s.id < 1) return base::Errorf("%s: canfd.tactile sensor id 必须大于 0", d.model);
      if (!seen.insert(s.id).second) {
        return base::Errorf("%s: canfd.tactile sensor id %d 重复", d.model, s.id);
      }
      // A dynamic layout learns the sizes from the hand; a declared one
      // must give them.
      if (s.rows < 0 || s.cols < 0 || (!t.dynamic && (s.rows < 1 || s.cols < 1))) {
        return base::Errorf("%s: canfd.tactile sensor %d 尺寸无效", d.model, s.id);
      }
    }
    return {};
  }
  if (t.fingers < 1 || t.rows < 1 || t.cols < 1) {
    return base::Errorf("%s: 固定 canfd.tactile 必须提供有效尺寸", d.model);
  }
  return {};
}

base::Error validateCANFD(const Descriptor& d) {
  if (!d.canfd || d.canfd->adapter.empty()) {
    return base::Errorf("%s: family=canfd 必须提供 canfd.adapter", d.model);
  }
  const CANFDSpec& fd = *d.canfd;
  if (fd.frame && !fd.frame->padding.empty() && fd.frame->padding != "none" && fd.frame->padding != "dlc") {
    return base::Errorf("%s: canfd.frame.padding 必须为 none 或 dlc", d.model);
  }
  if (!fd.positionWritePolicy.empty()) RETURN_IF_ERROR(validateFullVector(d));

  std::set<std::string, std::less<>> kinds;
  for (const auto& r : fd.reads) {
    if (!IsReadKind(r.kind)) return base::Errorf("%s: 未知 canfd.reads kind %q", d.model, r.kind);
    if (r.len < 1) return base::Errorf("%s: canfd.reads kind %q 的 len 必须大于 0", d.model, r.kind);
    if (!kinds.insert(r.kind).second) {
      return base::Errorf("%s: canfd.reads kind %q 重复", d.model, r.kind);
    }
  }
  if (d.HasCapability("query") && fd.reads.empty()) {
    return base::Errorf("%s: query 能力必须声明 canfd.reads", d.model);
  }
  if (d.HasCapability("tactile") && !fd.tactile) {
    return base::Errorf("%s: tactile 能力必须声明 canfd.tactile", d.model);
  }
  if (fd.tactile) RETURN_IF_ERROR(validateTactileFD(d, *fd.tactile));
  return {};
}

}  // namespace

base::Error Descriptor::Validate() const {
  if (model.empty()) return base::Error::New("descriptor 缺少 model 字段");
  if (!openAt.empty() && openAt != "min" && openAt != "max") {
    return base::Errorf("%s: openAt %q 无效，应为 min 或 max", model, openAt);
  }
  RETURN_IF_ERROR(validateJoints(*this));
  RETURN_IF_ERROR(validateControlModes(*this));
  if (family == kFamilyCAN) return validateCAN(*this);
  if (family == kFamilyCANFD) return validateCANFD(*this);
  return base::Errorf("%s: 未知 family %q", model, family);
}

base::Result<std::vector<double>> Descriptor::ResolvePositionValues(
    std::string_view mode, const std::map<std::string, double, std::less<>>& values) const {
  const std::vector<std::string> order = positionJointOrder(mode);
  const bool full = RequiresFullPositionVector();
  std::vector<double> out;
  out.reserve(order.size());
  for (const auto& id : order) {
    double v;
    auto it = values.find(id);
    if (it == values.end()) {
      if (full) {
        return base::Errorf("full-vector 位置帧缺少关节 %q (%d/%d)", id, values.size(), order.size());
      }
      v = 0;
      if (const Joint* j = JointByID(id); j != nullptr && j->max != j->min) {
        v = (j->default_ - j->min) / (j->max - j->min);
      }
    } else {
      v = it->second;
      // A partial or out-of-range vector would move the hand somewhere the
      // caller did not ask for, so under this policy it is refused, not fixed.
      if (full && !(std::isfinite(v) && v >= 0 && v <= 1)) {
        return base::Errorf("full-vector 关节 %q 的归一化值必须为 0~1 有限数值", id);
      }
    }
    if (v < 0) v = 0;
    if (v > 1) v = 1;
    out.push_back(v);
  }
  return out;
}

}  // namespace model
