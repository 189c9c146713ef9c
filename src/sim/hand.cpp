#include "sim/hand.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace sim {

namespace {

constexpr uint8_t kDeviceStringCode = 0xC0;
constexpr uint8_t kIdentity64Code = 0x64;
constexpr uint8_t kStrayCode = 0xEE;  // a code no classic model declares
constexpr uint8_t kOverTemperature = 0x04;
constexpr size_t kRecentFrames = 64;
constexpr size_t kSegmentBytes = 6;

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isLeft(const std::string& side) { return base::EqualFoldASCII(side, "left"); }

uint8_t clampByte(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(std::lround(v));
}

// Pads with zeros or cuts to len; len 0 keeps the payload as it is.
std::vector<uint8_t> fit(std::vector<uint8_t> p, int64_t len) {
  if (len > 0) p.resize(static_cast<size_t>(std::min<int64_t>(len, 8)), 0);
  if (p.size() > 8) p.resize(8);
  return p;
}

// How long a command that declares a long time limit takes to answer: the
// hand is busy (zeroing, erasing, saving) for a while, well inside the limit.
base::Duration busyTime(const model::CANCommandSpec& cmd) {
  if (!cmd.response || cmd.response->timeoutMs <= 200) return base::Duration(0);
  return std::chrono::milliseconds(cmd.response->timeoutMs / 4);
}

}  // namespace

std::string DeviceStringFor(const std::string& model, const std::string& side) {
  const char* s = isLeft(side) ? "L" : "R";
  // Each text is what the firmware of that model reports; the identification
  // table recognises the model from its leading pieces and the side from the
  // single-letter piece.
  if (model == "R2") return base::Sprintf("R2-%s-SN0201", s);
  if (model == "R3") return base::Sprintf("ZHK3-06-%s-SN0301", s);
  if (model == "R4") return base::Sprintf("ZHK3-07-%s-SN0401", s);
  if (model == "R5") return base::Sprintf("ZHG5-%s-SN0501", s);
  if (model == "T2") return base::Sprintf("T2-%s-SN0601", s);
  if (model == "T3") return base::Sprintf("ZHT2-03-%s-SN0801", s);
  if (model == "T4") return base::Sprintf("T4-%s-SN0901", s);
  return base::Sprintf("%s-%s-SN0001", model, s);
}

bool AnswersIdentity64(const std::string& model) { return model == "R3" || model == "R4" || model == "T4"; }

base::Result<std::shared_ptr<Hand>> Hand::New(DescriptorPtr desc, Options opts) {
  if (!desc) return base::Error::New("sim: no descriptor");
  if (!desc->can) return base::Errorf("sim: %s is not a classic CAN model", desc->model);
  std::string side = isLeft(opts.side) ? "left" : "right";
  auto id = desc->can->CANID(side);
  if (!id.ok()) return base::Errorf("sim: %s: %w", desc->model, id.error());
  auto h = std::shared_ptr<Hand>(new Hand(std::move(desc), std::move(opts), side, *id));
  h->thread_ = std::thread([raw = h.get()] { raw->run(); });
  return h;
}

Hand::Hand(DescriptorPtr desc, Options opts, std::string side, uint32_t canID)
    : desc_(std::move(desc)),
      opts_(std::move(opts)),
      side_(std::move(side)),
      canID_(canID),
      deviceString_(opts_.deviceString.empty() ? DeviceStringFor(desc_->model, side_) : opts_.deviceString),
      born_(base::Clock::now()),
      settled_(born_) {
  for (size_t i = 0; i < desc_->joints.size(); ++i) {
    const auto& j = desc_->joints[i];
    jointIndex_.try_emplace(j.id, i);
    JointState st;
    st.pos = st.target = std::clamp(j.default_, 0.0, 255.0);
    joints_.push_back(st);
  }
  // Speed channels name joints loosely ("thumb_speed"): the joint of that
  // name, else every joint whose name starts with it.
  for (const auto& f : desc_->can->frames) {
    if (f.mode != "speed") continue;
    for (const auto& m : f.mapping) {
      std::string base = m.joint;
      if (endsWith(base, "_speed")) base.resize(base.size() - 6);
      std::vector<size_t> js;
      if (auto it = jointIndex_.find(base); it != jointIndex_.end()) {
        js.push_back(it->second);
      } else {
        for (size_t i = 0; i < desc_->joints.size(); ++i) {
          if (desc_->joints[i].id.rfind(base + "_", 0) == 0) js.push_back(i);
        }
      }
      speedChannelJoints_.push_back(std::move(js));
    }
  }
  for (const auto& r : desc_->can->reads) {
    size_t offset = 0;
    for (const auto& id : r.commands) {
      readRoles_.try_emplace(id, ReadRole{r.kind, offset});
      const auto* cmd = desc_->can->CommandByID(id);
      size_t n = 1;
      if (cmd && cmd->response && cmd->response->length > 1) {
        n = static_cast<size_t>(cmd->response->length) - 1 - (cmd->read ? cmd->read->payload.size() : 0);
      }
      offset += n;
    }
  }
  if (desc_->can->tactile) {
    const auto& cmds = desc_->can->tactile->commands;
    for (size_t i = 0; i < cmds.size(); ++i) tactileFinger_.try_emplace(cmds[i], i);
  }
  faults_.assign(std::max<size_t>(16, joints_.size()), 0);
  resetRegistersLocked();
}

Hand::~Hand() { Stop(); }

void Hand::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    inbox_.clear();
    outbox_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Hand::resetRegistersLocked() {
  registers_.clear();
  for (const auto& c : desc_->can->commands) {
    if (!c.write || c.write->fields.empty()) continue;
    std::vector<uint8_t> v(c.write->defaults.begin(), c.write->defaults.end());
    v.resize(c.write->fields.size(), 0);
    if (c.id == "can-id") v.back() = static_cast<uint8_t>(canID_);
    registers_.emplace(c.id, std::move(v));
  }
  for (auto& j : joints_) j.speed = 128;
  replyControl_ = true;
  configuredID_ = static_cast<uint8_t>(canID_);
}

void Hand::SetFaults(Faults f) {
  std::lock_guard lock(mu_);
  scripted_ = std::move(f);
}

Faults Hand::GetFaults() const {
  std::lock_guard lock(mu_);
  return scripted_;
}

std::vector<uint8_t> Hand::Positions() const {
  std::lock_guard lock(mu_);
  const_cast<Hand*>(this)->settleLocked(base::Clock::now());
  std::vector<uint8_t> out;
  for (const auto& j : joints_) out.push_back(clampByte(j.pos));
  return out;
}

std::vector<uint8_t> Hand::Targets() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  for (const auto& j : joints_) out.push_back(clampByte(j.target));
  return out;
}

std::vector<uint8_t> Hand::Speeds() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  for (const auto& j : joints_) out.push_back(j.speed);
  return out;
}

std::vector<uint8_t> Hand::FaultCodes() const {
  std::lock_guard lock(mu_);
  const_cast<Hand*>(this)->raiseAutoFaultsLocked(base::Clock::now());
  return faults_;
}

void Hand::RaiseFault(size_t channel, uint8_t code) {
  std::lock_guard lock(mu_);
  if (channel < faults_.size()) faults_[channel] |= code;
}

std::vector<uint8_t> Hand::Register(const std::string& commandID) const {
  std::lock_guard lock(mu_);
  auto it = registers_.find(commandID);
  return it == registers_.end() ? std::vector<uint8_t>{} : it->second;
}

bool Hand::RepliesToControl() const {
  std::lock_guard lock(mu_);
  return replyControl_;
}

uint64_t Hand::FramesReceived() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<canio::Frame> Hand::RecentFrames() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

bool Hand::Accepts(const canio::Frame& f) const {
  return f.ID == canID_ && !f.Has(canio::FlagExtended) && !f.Has(canio::FlagFD) && !f.Has(canio::FlagRemote);
}

void Hand::Deliver(const canio::Frame& f) {
  if (!Accepts(f)) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    inbox_.emplace_back(f, base::Clock::now());
  }
  cv_.notify_one();
}

void Hand::SetOutput(Output out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

double Hand::seconds(TimePoint now) const { return std::chrono::duration<double>(now - born_).count(); }

void Hand::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (!inbox_.empty()) {
      auto batch = std::move(inbox_);
      inbox_.clear();
      for (const auto& [f, at] : batch) handleLocked(f, at);
      continue;
    }
    if (outbox_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto now = base::Clock::now();
    auto due = outbox_.begin()->first;
    if (due > now) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::vector<canio::Frame> ready;
    while (!outbox_.empty() && outbox_.begin()->first <= now) {
      ready.push_back(std::move(outbox_.begin()->second));
      outbox_.erase(outbox_.begin());
    }
    Output out = out_;
    lock.unlock();
    if (out) {
      for (auto& f : ready) out(std::move(f));
    }
    lock.lock();
  }
}

void Hand::settleLocked(TimePoint now) {
  if (now <= settled_) return;
  double dt = std::chrono::duration<double>(now - settled_).count();
  settled_ = now;
  for (auto& j : joints_) {
    double rate = std::max<int>(j.speed, 1) * opts_.unitsPerSecondPerStep;
    double step = rate * dt;
    if (std::abs(j.target - j.pos) <= step) {
      j.pos = j.target;
    } else {
      j.pos += j.target > j.pos ? step : -step;
    }
  }
}

bool Hand::movingLocked(size_t joint) const {
  if (joints_.empty()) return false;
  const auto& j = joints_[joint % joints_.size()];
  return std::abs(j.target - j.pos) >= 0.5;
}

void Hand::raiseAutoFaultsLocked(TimePoint now) {
  if (opts_.faultPeriod <= base::Duration(0) || faults_.empty()) return;
  int64_t due = (now - born_) / opts_.faultPeriod;
  while (autoFaultsRaised_ < due) {
    faults_[static_cast<size_t>(autoFaultsRaised_) % std::max<size_t>(joints_.size(), 1)] |= kOverTemperature;
    ++autoFaultsRaised_;
  }
}

void Hand::applyControlLocked(const model::FrameSpec& spec, const std::vector<uint8_t>& data, TimePoint now) {
  settleLocked(now);
  if (spec.mode == "speed") {
    size_t channel = 0;
    for (const auto& f : desc_->can->frames) {
      if (&f == &spec) break;
      if (f.mode == "speed") channel += f.mapping.size();
    }
    for (const auto& m : spec.mapping) {
      size_t at = static_cast<size_t>(m.byteIndex) + 1;
      if (at < data.size() && channel < speedChannelJoints_.size()) {
        for (size_t j : speedChannelJoints_[channel]) joints_[j].speed = data[at];
      }
      ++channel;
    }
    return;
  }
  for (const auto& m : spec.mapping) {
    size_t at = static_cast<size_t>(m.byteIndex) + 1;
    auto it = jointIndex_.find(m.joint);
    if (at < data.size() && it != jointIndex_.end()) joints_[it->second].target = data[at];
  }
}

std::vector<uint8_t> Hand::frameLayoutLocked(const model::FrameSpec& spec) const {
  std::vector<uint8_t> p(static_cast<size_t>(std::clamp<int64_t>(spec.length, 1, 8)), 0);
  p[0] = spec.commandCode;
  size_t channel = 0;
  if (spec.mode == "speed") {
    for (const auto& f : desc_->can->frames) {
      if (&f == &spec) break;
      if (f.mode == "speed") channel += f.mapping.size();
    }
  }
  for (const auto& m : spec.mapping) {
    size_t at = static_cast<size_t>(m.byteIndex) + 1;
    if (at >= p.size()) continue;
    if (spec.mode == "speed") {
      const auto& js = channel < speedChannelJoints_.size() ? speedChannelJoints_[channel] : std::vector<size_t>{};
      p[at] = js.empty() ? 128 : joints_[js.front()].speed;
      ++channel;
    } else if (auto it = jointIndex_.find(m.joint); it != jointIndex_.end()) {
      p[at] = clampByte(joints_[it->second].pos);
    }
  }
  return p;
}

uint8_t Hand::valueLocked(const std::string& kind, size_t ch, TimePoint now) const {
  const double t = seconds(now);
  const double c = static_cast<double>(ch);
  if (kind == "temperature") {
    return clampByte(31 + 4 * std::sin(0.3 * t + 0.7 * c) + (movingLocked(ch) ? 6 : 0));
  }
  if (kind == "current") {
    return clampByte(movingLocked(ch) ? 60 + 20 * std::abs(std::sin(3 * t + c)) : 5 + 3 * std::abs(std::sin(t + c)));
  }
  if (kind == "error") return ch < faults_.size() ? faults_[ch] : 0;
  if (kind == "normalForce") return clampByte(90 + 80 * std::sin(0.8 * t + c));
  if (kind == "proximity") return clampByte(150 + 100 * std::sin(0.5 * t + 1.1 * c));
  return 0;
}

std::vector<std::vector<uint8_t>> Hand::tactileLocked(const model::CANCommandSpec& cmd, size_t finger,
                                                      TimePoint now) const {
  const auto& tac = *desc_->can->tactile;
  const int64_t rows = std::max<int64_t>(tac.rows, 1), cols = std::max<int64_t>(tac.cols, 1);
  int64_t len = cmd.response && cmd.response->length > 2 ? cmd.response->length : std::min<int64_t>(cols + 2, 8);
  const int64_t n = len - 2;
  int64_t count = cmd.response && cmd.response->frameCount > 0 ? cmd.response->frameCount : (rows * cols + n - 1) / n;
  // A pressure spot that wanders over the pad, on its own path per finger.
  const double t = seconds(now), f = static_cast<double>(finger);
  const double cy = (rows - 1) / 2.0 * (1 + 0.8 * std::cos(0.7 * t + 1.3 * f));
  const double cx = (cols - 1) / 2.0 * (1 + 0.8 * std::sin(0.9 * t + f));
  const bool coordinate = tac.indexMode == "coordinate";
  std::vector<std::vector<uint8_t>> out;
  for (int64_t i = 0; i < count; ++i) {
    std::vector<uint8_t> p(static_cast<size_t>(len), 0);
    p[0] = cmd.code;
    const int64_t start = i * n;
    const int64_t r0 = start / cols, c0 = start % cols;
    p[1] = coordinate ? static_cast<uint8_t>(((r0 & 0x0F) << 4) | (c0 & 0x0F)) : static_cast<uint8_t>(i);
    for (int64_t k = 0; k < n; ++k) {
      const int64_t cell = start + k;
      const int64_t row = cell / cols, col = cell % cols;
      const double r = static_cast<double>(row), c = static_cast<double>(col);
      const double d2 = (r - cy) * (r - cy) + (c - cx) * (c - cx);
      p[static_cast<size_t>(k + 2)] = cell < rows * cols ? clampByte(250 * std::exp(-d2 / 4.0)) : 0;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::vector<uint8_t>> Hand::identityStringLocked() const {
  std::vector<std::vector<uint8_t>> segs;
  const std::string& s = deviceString_;
  for (size_t off = 0, n = 0; off < s.size() || n == 0; off += kSegmentBytes, ++n) {
    std::vector<uint8_t> p{kDeviceStringCode, static_cast<uint8_t>(n)};
    for (size_t k = off; k < std::min(s.size(), off + kSegmentBytes); ++k) p.push_back(static_cast<uint8_t>(s[k]));
    segs.push_back(std::move(p));
    if (s.empty()) break;
  }
  // A model that declares how many frames its answer has always sends that
  // many; the ones past the end of the text carry nothing.
  if (const auto* c = desc_->can->CommandByID("device-uid"); c && c->response && c->response->frameCount > 0) {
    while (static_cast<int64_t>(segs.size()) < c->response->frameCount) {
      segs.push_back({kDeviceStringCode, static_cast<uint8_t>(segs.size())});
    }
  }
  if (scripted_.repeatSegments && segs.size() > 1) {
    // Out of order with a stale repeat of segment 0 at the end.
    std::vector<std::vector<uint8_t>> mixed(segs.rbegin(), segs.rend());
    auto stale = segs.front();
    std::fill(stale.begin() + 2, stale.end(), static_cast<uint8_t>('?'));
    mixed.push_back(std::move(stale));
    return mixed;
  }
  return segs;
}

std::vector<uint8_t> Hand::identity64Locked() const {
  const uint8_t side = isLeft(side_) ? 'L' : 'R';
  const std::string& m = desc_->model;
  uint8_t kind = m == "T4" ? 7 : 10;
  uint8_t variant = m == "R4" ? 7 : (m == "R3" ? 6 : 0);
  return {kIdentity64Code, kind, variant, 1, side, 3, 0, 1};
}

std::vector<std::vector<uint8_t>> Hand::readLocked(const model::CANCommandSpec& cmd, TimePoint now) {
  settleLocked(now);
  const int64_t len = cmd.response ? cmd.response->length : 0;
  std::vector<uint8_t> head{cmd.code};
  if (cmd.read) head.insert(head.end(), cmd.read->payload.begin(), cmd.read->payload.end());

  if (cmd.code == kDeviceStringCode) return identityStringLocked();
  if (auto it = tactileFinger_.find(cmd.id); it != tactileFinger_.end() && desc_->can->tactile) {
    return tactileLocked(cmd, it->second, now);
  }
  if (head.size() == 1) {
    // A control frame's code alone: its current values in its own layout.
    for (const auto& f : desc_->can->frames) {
      if (f.commandCode == cmd.code) return {fit(frameLayoutLocked(f), len)};
    }
  }
  if (cmd.response && cmd.response->format == "version") {
    std::vector<uint8_t> v = head;
    if (cmd.id == "hardware-version")
      v.insert(v.end(), {1, 3, 0});
    else if (cmd.id == "software-version")
      v.insert(v.end(), {2, 5, 1});
    else
      v.insert(v.end(), {1, 0, 4});
    // The version is in the last three bytes whatever the length.
    if (len > 0 && static_cast<int64_t>(v.size()) > len) v.erase(v.begin() + 1, v.begin() + 1 + (v.size() - len));
    return {fit(v, len)};
  }

  size_t n = len > static_cast<int64_t>(head.size()) ? static_cast<size_t>(len) - head.size() : 1;
  std::vector<uint8_t> p = head;
  std::string kind;
  size_t offset = 0;
  if (auto it = readRoles_.find(cmd.id); it != readRoles_.end()) {
    kind = it->second.kind;
    offset = it->second.offset;
  }
  if (endsWith(cmd.id, "-temperature")) kind = "temperature";
  if (endsWith(cmd.id, "-fault")) kind = "error";
  if (kind == "error") raiseAutoFaultsLocked(now);
  if (kind == "temperature" || kind == "current" || kind == "error" || kind == "normalForce" || kind == "proximity") {
    for (size_t i = 0; i < n; ++i) p.push_back(valueLocked(kind, offset + i, now));
    return {fit(p, len)};
  }
  if (cmd.id == "build-date") {
    p.insert(p.end(), {24, 5, 17, 0});
  } else if (cmd.id == "build-time") {
    p.insert(p.end(), {14, 30, 5, 0});
  } else if (cmd.id == "touch-type") {
    p.push_back(1);
  } else if (auto it = registers_.find(cmd.id); it != registers_.end()) {
    if (cmd.write) p.insert(p.end(), cmd.write->prefix.begin(), cmd.write->prefix.end());
    if (cmd.id == "can-id" && !it->second.empty()) it->second.back() = configuredID_;
    p.insert(p.end(), it->second.begin(), it->second.end());
  }
  return {fit(p, len)};
}

std::vector<std::vector<uint8_t>> Hand::writeLocked(const model::CANCommandSpec& cmd,
                                                    const std::vector<uint8_t>& data) {
  const auto& w = *cmd.write;
  const int64_t len = cmd.response ? cmd.response->length : 0;
  std::vector<uint8_t> reply{cmd.code};
  if (!w.fixed.empty()) {
    if (cmd.id.rfind("reply-", 0) == 0) replyControl_ = w.fixed.back() != 0;
    if (cmd.id == "factory-reset") resetRegistersLocked();
    reply.push_back(1);
  } else if (!w.fields.empty()) {
    size_t from = 1 + w.prefix.size();
    std::vector<uint8_t> vals(data.begin() + static_cast<ptrdiff_t>(std::min(from, data.size())), data.end());
    registers_[cmd.id] = vals;
    if (cmd.id == "clear-errors" || endsWith(cmd.id, "-fault")) {
      for (size_t i = 0; i < vals.size() && i < faults_.size(); ++i) {
        if (vals[i] == 1) faults_[i] = 0;
      }
    }
    if (cmd.id == "can-id" && !vals.empty()) configuredID_ = vals.back();  // takes effect after a restart
    reply.insert(reply.end(), data.begin() + 1, data.end());
  } else if (cmd.response && cmd.response->match == "any") {
    std::string ok = "ERASEOK";
    reply.assign(ok.begin(), ok.end());
  } else {
    reply.push_back(1);
  }
  if (!cmd.response) return {};
  return {fit(reply, len)};
}

void Hand::handleLocked(const canio::Frame& f, TimePoint now) {
  ++received_;
  recent_.push_back(f);
  if (recent_.size() > kRecentFrames) recent_.pop_front();
  if (scripted_.silent || f.Data.empty()) return;
  const auto& data = f.Data;
  const uint8_t code = data[0];
  std::vector<std::vector<uint8_t>> replies;
  bool declared = true;
  base::Duration busy(0);

  if (data.size() == 1 && code == kDeviceStringCode) {
    if (!scripted_.noDeviceString) replies = identityStringLocked();
    declared = false;
  } else if (data.size() == 1 && code == kIdentity64Code && AnswersIdentity64(desc_->model)) {
    if (!scripted_.noIdentity64) replies = {identity64Locked()};
    declared = false;
  } else {
    bool done = false;
    for (const auto& spec : desc_->can->frames) {
      if (spec.commandCode != code) continue;
      if (data.size() == 1 && spec.mode != "speed") {
        settleLocked(now);
        replies = {frameLayoutLocked(spec)};
        done = true;
        break;
      }
      if (static_cast<int64_t>(data.size()) == spec.length) {
        applyControlLocked(spec, data, now);
        for (const auto& c : desc_->can->commands) {
          if (c.code == code && c.write && c.write->fixed.empty() && c.write->prefix.empty() &&
              c.write->fields.size() + 1 == data.size()) {
            // The hand answers a control frame with its state after taking
            // it: where the joints are now (not where they are going), or the
            // speeds now in force.
            auto r = writeLocked(c, data);
            if (replyControl_ && !r.empty()) replies = {fit(frameLayoutLocked(spec), c.response->length)};
            break;
          }
        }
        done = true;
        break;
      }
    }
    for (size_t i = 0; !done && i < desc_->can->commands.size(); ++i) {
      const auto& c = desc_->can->commands[i];
      if (c.code != code) continue;
      if (c.read) {
        std::vector<uint8_t> head{c.code};
        head.insert(head.end(), c.read->payload.begin(), c.read->payload.end());
        if (data == head) {
          replies = readLocked(c, now);
          busy = busyTime(c);
          done = true;
          break;
        }
      }
      if (c.write) {
        const auto& w = *c.write;
        bool match;
        if (!w.fixed.empty()) {
          match = data.size() == 1 + w.fixed.size() && std::equal(w.fixed.begin(), w.fixed.end(), data.begin() + 1);
        } else {
          match = data.size() == 1 + w.prefix.size() + w.fields.size() &&
                  std::equal(w.prefix.begin(), w.prefix.end(), data.begin() + 1);
        }
        if (match) {
          replies = writeLocked(c, data);
          busy = busyTime(c);
          done = true;
        }
      }
    }
    // Anything else is not understood by the firmware and goes unanswered.
  }
  if (replies.empty() || scripted_.silentCodes.count(code)) return;
  scheduleLocked(std::move(replies), code, now + opts_.latency + scripted_.replyDelay + busy, declared);
}

void Hand::scheduleLocked(std::vector<std::vector<uint8_t>> replies, uint8_t code, TimePoint at, bool declared) {
  const auto& sf = scripted_;
  bool wrong = sf.lengthDelta != 0 && (sf.wrongLengthCodes.empty() ? declared : sf.wrongLengthCodes.count(code) > 0);
  for (int i = 0; i < sf.strayFrames; ++i) {
    const uint8_t p[2] = {kStrayCode, static_cast<uint8_t>(i)};
    if (auto fr = canio::NewFrame(sf.strayID, p); fr.ok()) outbox_.emplace(at, std::move(fr).value());
  }
  TimePoint t = at;
  for (auto& p : replies) {
    if (wrong) {
      int64_t n = std::clamp<int64_t>(static_cast<int64_t>(p.size()) + sf.lengthDelta, 1, 8);
      p.resize(static_cast<size_t>(n), 0);
    }
    if (auto fr = canio::NewFrame(canID_, p); fr.ok()) outbox_.emplace(t, std::move(fr).value());
    t += opts_.frameGap;
  }
  cv_.notify_one();
}

// --- Channel ---------------------------------------------------------------

std::shared_ptr<Channel> Channel::New(std::shared_ptr<canio::MemoryLink> link) {
  if (!link) link = canio::MemoryLink::New();
  auto ch = std::shared_ptr<Channel>(new Channel(std::move(link)));
  ch->install();
  return ch;
}

void Channel::install() {
  std::weak_ptr<Channel> weak = weak_from_this();
  link_->SetSendHandler([weak](const canio::Frame& f) -> base::Error {
    if (auto self = weak.lock()) {
      for (const auto& h : self->Hands()) h->Deliver(f);
    }
    return base::Error();
  });
}

Channel::~Channel() { Close(); }

base::Error Channel::Attach(const HandPtr& hand) {
  if (!hand) return base::Error::New("sim: no hand");
  {
    std::lock_guard lock(mu_);
    for (const auto& h : hands_) {
      if (h == hand) return base::Error();
      if (h->CANID() == hand->CANID()) {
        return base::Errorf("sim: identifier 0x%X already answered by %s %s", hand->CANID(), h->Model(), h->Side());
      }
    }
    hands_.push_back(hand);
  }
  std::weak_ptr<canio::MemoryLink> link = link_;
  hand->SetOutput([link](canio::Frame f) {
    if (auto l = link.lock()) l->Inject(std::move(f));
  });
  return base::Error();
}

void Channel::Detach(const HandPtr& hand) {
  std::lock_guard lock(mu_);
  hands_.erase(std::remove(hands_.begin(), hands_.end(), hand), hands_.end());
  hand->SetOutput(nullptr);
}

std::vector<HandPtr> Channel::Hands() const {
  std::lock_guard lock(mu_);
  return hands_;
}

base::Result<canio::BusPtr> Channel::OpenBus(canio::Options options) {
  return canio::OpenMemory(link_, false, std::move(options));
}

void Channel::Close() {
  link_->SetSendHandler(nullptr);
  std::vector<HandPtr> hands;
  {
    std::lock_guard lock(mu_);
    hands.swap(hands_);
  }
  for (const auto& h : hands) {
    h->SetOutput(nullptr);
    h->Stop();
  }
}

std::vector<std::string> ClassicModels(const model::Registry& reg) {
  std::vector<std::string> out;
  for (const auto& d : reg.All()) {
    if (d->family == model::kFamilyCAN && d->can) out.push_back(d->model);
  }
  return out;
}

base::Result<HandPtr> NewHandForModel(const model::Registry& reg, const std::string& model, Options opts) {
  auto d = reg.Get(model);
  if (!d) return base::Errorf("sim: unknown model %q", model);
  return Hand::New(std::move(d), std::move(opts));
}

}  // namespace sim
