#include "sim/fd_hands.h"
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace sim::fd {

const std::vector<double> kR7Min = {0, 0, 0, 0, -200, 0, 0, 0, 0, 0, 0, -200, -200, -200, 0, 0, -1000};
const std::vector<double> kR7Max = {900,  1200, 900, 800, 200, 1500, 1600, 1600, 1500,
                                    1600, 1500, 200, 200, 200, 1600, 1500, 1000};
const std::vector<double> kT6Min = {0, 0, 0, 0, -30, 0, 0, -30, 0, 0, -20, 0, 0, -20, 0, 0};
const std::vector<double> kT6Max = {120, 150, 180, 130, 30, 180, 180, 30, 180, 180, 20, 180, 180, 20, 180, 180};

namespace {

constexpr uint8_t kFDLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

void put16be(std::vector<uint8_t>& d, int v) {
  d.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  d.push_back(static_cast<uint8_t>(v & 0xFF));
}

void put16le(std::vector<uint8_t>& d, int v) {
  d.push_back(static_cast<uint8_t>(v & 0xFF));
  d.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void putText(std::vector<uint8_t>& d, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) d.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

// Joint placement of the T8 per-joint blocks.
constexpr int kT8Placement[20] = {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24};

int t8JointAt(unsigned pos) {
  for (int i = 0; i < 20; ++i) {
    if (kT8Placement[i] == static_cast<int>(pos)) return i;
  }
  return -1;
}

}  // namespace

// ---- Hand ----

Hand::Hand(std::vector<double> min, std::vector<double> max, double speedUnitsPerSecond)
    : min_(std::move(min)), max_(std::move(max)), start_(Clock::now()), last_(start_) {
  pos_.resize(min_.size());
  for (size_t i = 0; i < min_.size(); ++i) pos_[i] = std::clamp(0.0, min_[i], max_[i]);
  target_ = pos_;
  rate_.assign(min_.size(), speedUnitsPerSecond);
}

std::vector<WireFrame> Hand::Handle(const WireFrame& in) {
  std::lock_guard lock(mu_);
  std::vector<WireFrame> out;
  if (faults_.silent) return out;
  advanceLocked();
  if (handleLocked(in, out)) ++requests_;
  if (!out.empty() && faults_.strayFrames > 0) {
    std::vector<WireFrame> stray;
    for (int i = 0; i < faults_.strayFrames; ++i) {
      WireFrame s;
      s.id = out.front().ext ? 0x1ABCDE00u + static_cast<uint32_t>(i) : 0x403u;
      s.ext = out.front().ext;
      s.data = {0x01, 0x02, 0x03};
      stray.push_back(std::move(s));
    }
    out.insert(out.begin(), stray.begin(), stray.end());
  }
  return out;
}

void Hand::SetFaults(const Faults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}

Faults Hand::GetFaults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

int Hand::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<double> Hand::Targets() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::vector<double> Hand::Positions() const {
  std::lock_guard lock(mu_);
  const_cast<Hand*>(this)->advanceLocked();
  return pos_;
}

void Hand::advanceLocked() {
  auto now = Clock::now();
  double dt = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  moving_ = false;
  for (size_t i = 0; i < pos_.size(); ++i) {
    double diff = target_[i] - pos_[i];
    if (diff == 0) continue;
    double step = rate_[i] * dt;
    if (std::abs(diff) <= step) {
      pos_[i] = target_[i];
      work_ += std::abs(diff);
    } else {
      pos_[i] += diff > 0 ? step : -step;
      work_ += step;
      moving_ = true;
    }
  }
}

std::vector<uint8_t> Hand::pad(std::vector<uint8_t> d) {
  for (uint8_t len : kFDLengths) {
    if (len >= d.size()) {
      d.resize(len, 0);
      break;
    }
  }
  return d;
}

void Hand::applyLengthDelta(std::vector<uint8_t>& d) const {
  if (faults_.lengthDelta > 0) d.resize(d.size() + faults_.lengthDelta, 0xEE);
  if (faults_.lengthDelta < 0) d.resize(d.size() > size_t(-faults_.lengthDelta) ? d.size() + faults_.lengthDelta : 0);
}

double Hand::elapsedSeconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

uint8_t Hand::pressure(int sensor, int row, int col, int rows, int cols) const {
  // A blob that circles over the pad, a little different per sensor.
  double t = elapsedSeconds() * 1.5 + sensor;
  double cr = (rows - 1) * (0.5 + 0.35 * std::sin(t));
  double cc = (cols - 1) * (0.5 + 0.35 * std::cos(t * 0.7));
  double d2 = (row - cr) * (row - cr) + (col - cc) * (col - cc);
  double v = 220 * std::exp(-d2 / 6.0) + 3;
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// ---- R7 ----

R7Hand::R7Hand(uint8_t node, uint8_t handType, uint32_t serial)
    : Hand(kR7Min, kR7Max, 100 * 20.0), node_(node), handType_(handType), serial_(serial) {
  speeds_.assign(17, 100);
  torques_.assign(17, 400);
}

bool R7Hand::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

std::vector<uint16_t> R7Hand::Speeds() const {
  std::lock_guard lock(mu_);
  return speeds_;
}

std::vector<uint16_t> R7Hand::Torques() const {
  std::lock_guard lock(mu_);
  return torques_;
}

bool R7Hand::handleLocked(const WireFrame& in, std::vector<WireFrame>& out) {
  if (!in.ext || !in.fd) return false;
  const uint32_t id = in.id;
  const bool write = (id >> 25) & 1;
  const uint8_t cmd = (id >> 21) & 0x0F;
  const uint8_t sub = (id >> 13) & 0xFF;
  const uint8_t dst = (id >> 8) & 0x1F;
  const uint8_t src = (id >> 3) & 0x1F;
  if (((id >> 26) & 7) != 0 || dst != node_) return false;
  const uint32_t respID = (id & 0x1FFFE000u) | (uint32_t(src) << 8) | (uint32_t(node_) << 3);
  const uint8_t status = faults_.status;

  auto reply = [&](std::vector<uint8_t> d) {
    if (faults_.echo) out.push_back(in);
    applyLengthDelta(d);
    WireFrame f;
    f.id = respID;
    f.ext = true;
    f.data = pad(std::move(d));
    out.push_back(std::move(f));
  };
  auto readAnswer = [&](const std::vector<uint8_t>& data) {
    std::vector<uint8_t> d{static_cast<uint8_t>(data.size()), 0, status};
    if (status != 0) {
      d = {1, 0, status, 0};
    } else {
      d.insert(d.end(), data.begin(), data.end());
    }
    reply(std::move(d));
  };

  if (write && cmd == 1) {
    if (sub == 7 || sub == 8) {
      if (status == 0) enabled_ = sub == 7;
      reply({0, 0, status});
      return true;
    }
    if (in.data.size() < 36 || in.data[0] != 34) return true;  // malformed batch: ignored
    for (int i = 0; i < 17; ++i) {
      uint16_t v = static_cast<uint16_t>((in.data[2 + 2 * i] << 8) | in.data[3 + 2 * i]);
      if (sub == 1 && enabled_) target_[i] = std::clamp(double(int16_t(v)), min_[i], max_[i]);
      if (sub == 2) torques_[i] = v;
      if (sub == 3) {
        speeds_[i] = v;
        rate_[i] = v * 20.0;
      }
    }
    return true;
  }
  if (write) {
    reply({0, 0, 0x12});
    return true;
  }
  std::vector<uint8_t> data;
  switch (cmd) {
    case 5:
      for (int i = 0; i < 17; ++i) {
        double remaining = std::abs(target_[i] - pos_[i]);
        switch (sub) {
          case 1:
            put16be(data, static_cast<int>(std::lround(pos_[i])));
            break;
          case 2:
            put16be(data, static_cast<int>(20 + std::min(remaining, 1000.0) * 0.4 + (enabled_ ? 15 : 0)));
            break;
          case 3:
            put16be(data, remaining > 0 ? speeds_[i] : 0);
            break;
          case 4:
            data.push_back(static_cast<uint8_t>(int8_t(std::min(28 + work_ / 20000.0 + i % 3, 90.0))));
            break;
          default:
            reply({1, 0, 0x13, 0});
            return true;
        }
      }
      readAnswer(data);
      return true;
    case 3:
      if (sub == 2) {
        data.push_back(19);
        data.push_back(uint8_t(serial_ >> 24));
        data.push_back(uint8_t(serial_ >> 16));
        data.push_back(uint8_t(serial_ >> 8));
        data.push_back(uint8_t(serial_));
        for (uint8_t b : {1, 4, 2, 2, 0, 1, 1, 0, 3}) data.push_back(b);
        data.push_back(node_);
        data.push_back(handType_);
        data.push_back(1);
        data.push_back(0);
        readAnswer(data);
      } else if (sub == 4) {
        readAnswer({node_});
      } else {
        reply({1, 0, 0x13, 0});
      }
      return true;
    case 2: {
      if (sub < 1 || sub > 5) {
        reply({1, 0, 0x13, 0});
        return true;
      }
      std::vector<uint8_t> cells;
      for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 6; ++c) cells.push_back(pressure(sub, r, c, 12, 6));
      }
      std::vector<uint8_t> s1{61, 0x10, status}, s2{11, 0x11, status};
      s1.insert(s1.end(), cells.begin(), cells.begin() + 61);
      s2.insert(s2.end(), cells.begin() + 61, cells.end());
      applyLengthDelta(s1);
      applyLengthDelta(s2);
      auto seg = [&](std::vector<uint8_t> d) {
        WireFrame f;
        f.id = respID;
        f.ext = true;
        f.data = pad(std::move(d));
        return f;
      };
      if (faults_.echo) out.push_back(in);
      if (faults_.tactileDuplicate) {
        // Out of order, the first segment twice; the second copy is stale.
        out.push_back(seg(s2));
        out.push_back(seg(s1));
        auto stale = s1;
        if (stale.size() > 3) std::fill(stale.begin() + 3, stale.end(), 0xFF);
        out.push_back(seg(stale));
      } else {
        out.push_back(seg(s1));
        if (!faults_.tactileDropSecond) out.push_back(seg(s2));
      }
      return true;
    }
    default:
      reply({1, 0, 0x12, 0});
      return true;
  }
}

// ---- T6 ----

T6Hand::T6Hand(const std::string& side)
    : Hand(kT6Min, kT6Max, 50 * 3.0), dev_(side == "left" ? 2 : 1), side_(side == "left" ? "left" : "right") {
  vel_.assign(16, 50);
  torque_.assign(16, 0);
  errors_.assign(16, 0);
}

std::vector<int16_t> T6Hand::Velocities() const {
  std::lock_guard lock(mu_);
  return vel_;
}

std::vector<uint8_t> T6Hand::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void T6Hand::RaiseError(int joint, uint8_t code) {
  std::lock_guard lock(mu_);
  errors_.at(joint) = code;
}

bool T6Hand::handleLocked(const WireFrame& in, std::vector<WireFrame>& out) {
  if (!in.ext || !in.fd) return false;
  const uint8_t dev = (in.id >> 21) & 0xFF;
  const uint8_t reg = (in.id >> 13) & 0xFF;
  const bool write = (in.id >> 12) & 1;
  if (dev != dev_) return false;
  const uint32_t respID = (uint32_t(dev_) << 21) | (uint32_t(reg) << 13);
  auto reply = [&](std::vector<uint8_t> d) {
    applyLengthDelta(d);
    WireFrame f;
    f.id = respID;
    f.ext = true;
    f.data = pad(std::move(d));
    out.push_back(std::move(f));
  };
  if (write) {
    const auto& d = in.data;
    if (reg == 0x02) {
      std::fill(errors_.begin(), errors_.end(), 0);
      return true;
    }
    if ((reg < 0x06 || reg > 0x08) || d.size() < 32) return true;
    for (int i = 0; i < 16; ++i) {
      int16_t v = static_cast<int16_t>(d[2 * i] | (d[2 * i + 1] << 8));
      if (reg == 0x06) target_[i] = std::clamp(double(v), min_[i], max_[i]);
      if (reg == 0x07) {
        vel_[i] = v;
        rate_[i] = std::max<int>(v, 0) * 3.0;
      }
      if (reg == 0x08) torque_[i] = v;
    }
    return true;
  }
  std::vector<uint8_t> d;
  switch (reg) {
    case 0x00: {
      putText(d, "T6", 10);
      std::string serial = dev_ == 2 ? "T6L2024007" : "T6R2024003";
      d.insert(d.end(), serial.begin(), serial.end());
      d.push_back(0);
      for (char c : std::string("V1.3.2")) d.push_back(static_cast<uint8_t>(c));
      d.push_back(0);
      for (char c : std::string("H2.1")) d.push_back(static_cast<uint8_t>(c));
      while (d.size() < 42) d.push_back(0);
      d.push_back(dev_ == 2 ? 2 : 1);
      while (d.size() < 64) d.push_back(static_cast<uint8_t>(0xA0 + d.size() % 16));
      break;
    }
    case 0x02:
      d = errors_;
      break;
    case 0x03:
      for (double p : pos_) put16le(d, static_cast<int>(std::lround(p)));
      break;
    case 0x04:
      for (size_t i = 0; i < pos_.size(); ++i) put16le(d, target_[i] != pos_[i] ? vel_[i] : 0);
      break;
    case 0x13:
      for (int i = 0; i < 16; ++i) d.push_back(static_cast<uint8_t>(std::min(30 + work_ / 5000.0 + i % 2, 95.0)));
      break;
    case 0x15:
      for (size_t i = 0; i < pos_.size(); ++i) {
        double diff = target_[i] - pos_[i];
        put16le(d, static_cast<int>(std::clamp(diff * 8, -2000.0, 2000.0)));
      }
      break;
    default:
      if (reg >= 0x09 && reg <= 0x12) {
        int finger = (reg - 0x09) / 2;
        bool first = (reg - 0x09) % 2 == 0;
        if (!first && faults_.tactileDropSecond) return true;
        std::vector<uint8_t> cells;
        for (int r = 0; r < 12; ++r) {
          for (int c = 0; c < 6; ++c) cells.push_back(pressure(finger, r, c, 12, 6));
        }
        if (first) {
          d.push_back(faults_.tactileOnlineByte >= 0 ? static_cast<uint8_t>(faults_.tactileOnlineByte) : 1);
          d.insert(d.end(), cells.begin(), cells.begin() + 63);
        } else {
          d.assign(cells.begin() + 63, cells.end());
        }
        break;
      }
      return true;  // unknown register: no answer
  }
  reply(std::move(d));
  return true;
}

// ---- T8 ----

T8Hand::T8Hand(const std::string& side)
    : Hand(std::vector<double>(20, 0), std::vector<double>(20, 255), 128 * 4.0),
      side_(side == "left" ? "left" : "right"),
      req_(side == "left" ? 0x002 : 0x001),
      resp_(side == "left" ? 0x402 : 0x401) {
  for (int i = 0; i < 20; ++i) pos_[i] = target_[i] = (i >= 1 && i <= 5) ? 50 : 128;
  for (uint8_t mi : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0D}) blocks_[mi].assign(36, 0);
  for (int at : kT8Placement) {
    blocks_[0x02][at] = 128;
    blocks_[0x03][at] = 60;
    blocks_[0x05][at] = 120;
    blocks_[0x06][at] = 200;
  }
}

std::vector<uint8_t> T8Hand::Block(uint8_t mi) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(mi);
  if (it == blocks_.end()) return {};
  auto b = it->second;
  if (mi == 0x01) {
    for (int i = 0; i < 20; ++i) b[kT8Placement[i]] = static_cast<uint8_t>(std::lround(target_[i]));
  }
  return b;
}

uint8_t T8Hand::SelectedSensor() const {
  std::lock_guard lock(mu_);
  return selected_;
}

void T8Hand::sensorLayout(int sensor, int* rows, int* cols) const {
  // The thumb pad is larger than one data block; the others are 12 x 6.
  if (sensor == 1) {
    *rows = 20;
    *cols = 16;
  } else {
    *rows = 12;
    *cols = 6;
  }
}

std::vector<uint8_t> T8Hand::sensorData(int sensor) const {
  int rows, cols;
  sensorLayout(sensor, &rows, &cols);
  std::vector<uint8_t> d;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) d.push_back(pressure(sensor, r, c, rows, cols));
  }
  return d;
}

std::vector<uint8_t> T8Hand::readLocked(uint8_t mi, bool rts, unsigned si, unsigned count, bool* ok, uint8_t* code) {
  *ok = true;
  std::vector<uint8_t> block;
  if (mi == 0x41) {
    std::string side = faults_.productSide.empty() ? base::ToUpperASCII(side_) : faults_.productSide;
    putText(block, " T8 ", 16);
    putText(block, "24V", 16);
    putText(block, "3A0047001851303039363538", 25);
    putText(block, side_ == "left" ? "T8-L-0000000000000000000000000042" : "T8-R-0000000000000000000000000017", 32);
    putText(block, "HOP", 8);
    putText(block, "1.2", 8);
    putText(block, "IF-1.0", 8);
    putText(block, "AD-1.1", 8);
    putText(block, "CT-2.0", 8);
    putText(block, "BL-1.0", 8);
    putText(block, "FW-3.4.1", 8);
    putText(block, "ME-1.0", 8);
    putText(block, "2026-01-15 10:20:30", 32);
    putText(block, "CANFD,RS485", 32);
    putText(block, side, 8);
  } else if (mi == 0x31) {
    int rows, cols;
    sensorLayout(selected_, &rows, &cols);
    int total = rows * cols + faults_.sensorTotalDelta;
    block.assign(0x32, 0);
    const std::string type = "FSR_MATRIX";
    std::copy(type.begin(), type.end(), block.begin());
    const std::string unit = "kPa";
    std::copy(unit.begin(), unit.end(), block.begin() + 0x20);
    block[0x2B] = static_cast<uint8_t>(total & 0xFF);
    block[0x2C] = static_cast<uint8_t>((total >> 8) & 0xFF);
    block[0x2D] = selected_;
    block[0x2E] = static_cast<uint8_t>(rows);
    block[0x2F] = static_cast<uint8_t>(cols);
    block[0x30] = 0x01;
    block[0x31] = 0x00;
  } else if (mi >= 0x32 && mi <= 0x34) {
    auto all = sensorData(selected_);
    size_t from = size_t(mi - 0x32) * 255;
    if (from < all.size()) block.assign(all.begin() + from, all.begin() + std::min(all.size(), from + 255));
  } else if (auto it = blocks_.find(mi); it != blocks_.end()) {
    block = it->second;
    for (int i = 0; i < 20; ++i) {
      uint8_t& b = block[kT8Placement[i]];
      double remaining = std::abs(target_[i] - pos_[i]);
      switch (mi) {
        case 0x01:
          b = static_cast<uint8_t>(std::lround(rts ? pos_[i] : target_[i]));
          break;
        case 0x04:
          b = static_cast<uint8_t>(std::min(10 + remaining, 255.0));
          break;
        case 0x07:
          b = static_cast<uint8_t>(std::min(31 + work_ / 4000.0 + i % 2, 99.0));
          break;
        default:
          break;
      }
    }
  } else {
    *ok = false;
    *code = 0x02;
    return {};
  }
  if (si + count > block.size()) {
    *ok = false;
    *code = 0x02;
    return {};
  }
  return std::vector<uint8_t>(block.begin() + si, block.begin() + si + count);
}

void T8Hand::answer(std::vector<WireFrame>& out, uint8_t mi, bool rts, unsigned si, const std::vector<uint8_t>& data) {
  std::vector<WireFrame> frames;
  for (size_t off = 0; off < data.size(); off += 61) {
    size_t n = std::min<size_t>(61, data.size() - off);
    std::vector<uint8_t> d{static_cast<uint8_t>(mi | (rts ? 0x80 : 0)), static_cast<uint8_t>(si + off),
                           static_cast<uint8_t>(n)};
    d.insert(d.end(), data.begin() + off, data.begin() + off + n);
    applyLengthDelta(d);
    if (faults_.badEDL) d[2] = static_cast<uint8_t>(std::min<size_t>(n + 4, 61));
    WireFrame f;
    f.id = resp_;
    f.ext = faults_.extendedAnswers;
    f.data = faults_.badEDL ? d : pad(std::move(d));
    frames.push_back(std::move(f));
  }
  if (faults_.dropFragment && frames.size() > 1) frames.erase(frames.begin() + 1);
  if (faults_.reverseFragments) std::reverse(frames.begin(), frames.end());
  out.insert(out.end(), frames.begin(), frames.end());
}

void T8Hand::errorAnswer(std::vector<WireFrame>& out, uint8_t index, uint8_t code) {
  WireFrame f;
  f.id = resp_;
  f.ext = faults_.extendedAnswers;
  f.data = pad({0x4F, index, 1, code});
  out.push_back(std::move(f));
}

bool T8Hand::handleLocked(const WireFrame& in, std::vector<WireFrame>& out) {
  if (in.ext || !in.fd || (in.id != req_ && in.id != 0x7FF) || in.data.size() < 3) return false;
  const uint8_t mi = in.data[0] & 0x7F;
  const bool rts = (in.data[0] & 0x80) != 0;
  const uint8_t si = in.data[1];
  const uint8_t n = in.data[2];
  if (faults_.deviceErrorMI == mi) {
    errorAnswer(out, si, 0x02);
    return true;
  }
  if (in.data.size() == 3) {  // a read: byte 2 is the count wanted
    bool ok;
    uint8_t code = 0;
    auto data = readLocked(mi, rts, si, n, &ok, &code);
    if (!ok) {
      errorAnswer(out, si, code);
      return true;
    }
    answer(out, mi, rts, si, data);
    return true;
  }
  // A write: byte 2 is the number of data bytes.
  if (in.data.size() < 3u + n || n == 0) {
    errorAnswer(out, si, 0x40);
    return true;
  }
  std::vector<uint8_t> data(in.data.begin() + 3, in.data.begin() + 3 + n);
  if (mi == 0x31) {
    if (si != 0x2D || n != 1 || data[0] < 1 || data[0] > 5) {
      errorAnswer(out, si, 0x40);
      return true;
    }
    selected_ = data[0];
    answer(out, mi, false, si, data);
    return true;
  }
  const bool writable = mi == 0x01 || mi == 0x02 || mi == 0x03 || mi == 0x05 || mi == 0x06;
  auto it = blocks_.find(mi);
  if (it == blocks_.end()) {
    errorAnswer(out, si, 0x02);
    return true;
  }
  if (!writable) {
    errorAnswer(out, si, 0x40);
    return true;
  }
  if (si + n > it->second.size()) {
    errorAnswer(out, si, 0x02);
    return true;
  }
  std::copy(data.begin(), data.end(), it->second.begin() + si);
  for (unsigned k = 0; k < n; ++k) {
    int j = t8JointAt(si + k);
    if (j < 0) continue;
    if (mi == 0x01) target_[j] = data[k];
    if (mi == 0x02) rate_[j] = data[k] * 4.0;
  }
  answer(out, mi, false, si, data);
  return true;
}

std::unique_ptr<Hand> NewHand(const std::string& model, const std::string& side, uint8_t node) {
  if (model == "R7") return std::make_unique<R7Hand>(node == 0 ? 1 : node, side == "left" ? 0 : 1);
  if (model == "T6") return std::make_unique<T6Hand>(side);
  if (model == "T8") return std::make_unique<T8Hand>(side);
  return nullptr;
}

}  // namespace sim::fd
