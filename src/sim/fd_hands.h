// Simulated CAN FD hands: the firmware side of the R7, T6 and HOP (T8) wire
// protocols, as plain frame-in, frames-out state machines.
//
// This part uses nothing but the standard library, so the same simulators
// serve the in-memory channel (fd_channel.h) and the stand-in vendor library
// that is built as a shared object.
//
// Each hand keeps joint targets and moves its joints towards them at the
// speed set over the wire (not instantly); currents follow the remaining
// travel, temperatures rise slowly with work, tactile data is a pressure
// pattern that moves with time. Faults script misbehaviour for tests.
//
// Thread safety: Handle and every accessor may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::fd {

struct WireFrame {
  uint32_t id = 0;
  bool ext = false;
  bool fd = true;
  bool brs = false;
  bool remote = false;
  std::vector<uint8_t> data;
};

// Scripted misbehaviour. Fields that a protocol does not know are ignored.
struct Faults {
  bool silent = false;  // answers nothing
  int lengthDelta = 0;  // answers this many bytes longer (negative: shorter)
  int strayFrames = 0;  // frames under a foreign identifier ahead of every answer
  // R7
  uint8_t status = 0;              // status byte of every answer
  bool echo = false;               // the request is read back ahead of every answer
  bool tactileDuplicate = false;   // second segment first, then the first segment twice
  bool tactileDropSecond = false;  // the second segment (R7) or register (T6) never comes
  // T6
  int tactileOnlineByte = -1;  // replaces the online flag of segment 1
  // HOP
  bool reverseFragments = false;  // fragments of an answer in reverse order
  bool dropFragment = false;      // the second fragment of an answer is lost
  int deviceErrorMI = -1;         // requests to this MI are refused (code 0x02)
  bool extendedAnswers = false;   // answers under a 29-bit identifier
  bool badEDL = false;            // answers declare more data than they carry
  int sensorTotalDelta = 0;       // sensors declare this many bytes more than they hold
  std::string productSide;        // replaces the hand side text of the product information
};

class Hand {
 public:
  virtual ~Hand() = default;
  // The answers to one received frame (often none).
  std::vector<WireFrame> Handle(const WireFrame& in);
  void SetFaults(const Faults& f);
  Faults GetFaults() const;
  virtual std::string Model() const = 0;
  // Frames this hand took as addressed to it.
  int Requests() const;
  // Raw joint targets and positions, in the hand's own units.
  std::vector<double> Targets() const;
  std::vector<double> Positions() const;

 protected:
  using Clock = std::chrono::steady_clock;
  Hand(std::vector<double> min, std::vector<double> max, double speedUnitsPerSecond);
  // Called under mu_; time has been advanced.
  virtual bool handleLocked(const WireFrame& in, std::vector<WireFrame>& out) = 0;
  void advanceLocked();
  // A payload zero-padded to the next CAN FD length.
  static std::vector<uint8_t> pad(std::vector<uint8_t> d);
  void applyLengthDelta(std::vector<uint8_t>& d) const;
  // A pressure value 0..255 at a cell, moving with time.
  uint8_t pressure(int sensor, int row, int col, int rows, int cols) const;
  double elapsedSeconds() const;

  mutable std::mutex mu_;
  Faults faults_;
  int requests_ = 0;
  std::vector<double> min_, max_;
  std::vector<double> pos_, target_, rate_;  // rate: raw units per second per joint
  bool moving_ = false;
  double work_ = 0;  // accumulated travel, heats the motors
  Clock::time_point start_, last_;
};

// An R7 hand at a node id (1 to 31); hand type 0 left, 1 right.
class R7Hand : public Hand {
 public:
  R7Hand(uint8_t node, uint8_t handType, uint32_t serial = 70012345);
  std::string Model() const override { return "R7"; }
  bool Enabled() const;
  uint8_t Node() const { return node_; }
  std::vector<uint16_t> Speeds() const;
  std::vector<uint16_t> Torques() const;

 protected:
  bool handleLocked(const WireFrame& in, std::vector<WireFrame>& out) override;

 private:
  uint8_t node_;
  uint8_t handType_;
  uint32_t serial_;
  bool enabled_ = false;
  std::vector<uint16_t> speeds_, torques_;
};

// A T6 hand: device id 2 for "left", 1 otherwise.
class T6Hand : public Hand {
 public:
  explicit T6Hand(const std::string& side);
  std::string Model() const override { return "T6"; }
  uint8_t DeviceID() const { return dev_; }
  std::vector<int16_t> Velocities() const;
  std::vector<uint8_t> Errors() const;
  // Raises an error code on one joint (cleared by the clear-errors write).
  void RaiseError(int joint, uint8_t code);

 protected:
  bool handleLocked(const WireFrame& in, std::vector<WireFrame>& out) override;

 private:
  uint8_t dev_;
  std::string side_;
  std::vector<int16_t> vel_, torque_;
  std::vector<uint8_t> errors_;
};

// A T8 hand speaking HOP: requests under 0x002 (left) or 0x001 (right) and
// under the identification identifier 0x7FF, answers under 0x402 / 0x401.
class T8Hand : public Hand {
 public:
  explicit T8Hand(const std::string& side);
  std::string Model() const override { return "T8"; }
  uint32_t RequestID() const { return req_; }
  uint32_t ResponseID() const { return resp_; }
  // A copy of a main index's block (the position block holds the targets).
  std::vector<uint8_t> Block(uint8_t mi) const;
  uint8_t SelectedSensor() const;

 protected:
  bool handleLocked(const WireFrame& in, std::vector<WireFrame>& out) override;

 private:
  std::vector<uint8_t> readLocked(uint8_t mi, bool rts, unsigned si, unsigned count, bool* ok, uint8_t* code);
  void sensorLayout(int sensor, int* rows, int* cols) const;
  std::vector<uint8_t> sensorData(int sensor) const;
  void answer(std::vector<WireFrame>& out, uint8_t mi, bool rts, unsigned si, const std::vector<uint8_t>& data);
  void errorAnswer(std::vector<WireFrame>& out, uint8_t index, uint8_t code);

  std::string side_;
  uint32_t req_, resp_;
  std::map<uint8_t, std::vector<uint8_t>> blocks_;
  uint8_t selected_ = 1;
};

// "R7", "T6" or "T8"; nullptr for another model.
std::unique_ptr<Hand> NewHand(const std::string& model, const std::string& side, uint8_t node);

// Joint limits of the simulated models, in the hands' raw units.
extern const std::vector<double> kR7Min, kR7Max, kT6Min, kT6Max;

}  // namespace sim::fd
