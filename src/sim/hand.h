// Simulated classic CAN hands: the firmware side of the classic protocol,
// driven by a model descriptor, attached to the bus layer's in-memory channel.
//
// A Hand listens on its left or right identifier and behaves as the hand's
// firmware does:
//   - a full control frame sets joint targets; joints then move towards them
//     at the speed set by the speed frames (not instantly);
//   - a control frame's command code alone is answered with the current
//     positions in that frame's layout;
//   - every declared function code is answered: reads with plausible values
//     (temperatures and currents that follow the motion and drift over time,
//     fault codes that come and go, registers holding what was written),
//     writes with the declared replies, tactile reads with a multi-frame
//     pressure pattern that moves;
//   - the C0 query is answered with a device string that identifies the
//     model and side, and the R3, R4 and T4 also answer the legacy 64 query.
// Replies keep the declared lengths, frame counts and time limits. Scripted
// faults (Faults) make a hand silent, answer with wrong lengths, answer late,
// or mix in stray frames from other identifiers.
//
// A Channel puts any number of hands (left and right, several models) on one
// in-memory channel; the bus's sends reach every hand, each of which keeps
// only the frames addressed to it.
//
// Threads: every hand answers from a thread of its own, so the sender's task
// only queues the frame. All public operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "canio/bus.h"
#include "canio/memory.h"
#include "model/descriptor.h"
#include "model/registry.h"

namespace sim {

using DescriptorPtr = std::shared_ptr<const model::Descriptor>;

// Scripted misbehaviour, for tests.
struct Faults {
  bool silent = false;                 // the hand answers nothing and ignores every frame
  std::set<uint8_t> silentCodes;       // no answer to these codes (the frames still act)
  int lengthDelta = 0;                 // replies this many bytes longer (or shorter, when negative)
  std::set<uint8_t> wrongLengthCodes;  // codes the delta applies to; empty: every declared code
  base::Duration replyDelay{0};        // every answer comes this much later
  int strayFrames = 0;                 // frames from strayID sent ahead of every answer
  uint32_t strayID = 0x155;
  bool noDeviceString = false;  // the C0 query goes unanswered (older firmware)
  bool noIdentity64 = false;    // the 64 query goes unanswered
  bool repeatSegments = false;  // C0 segments sent out of order, one of them twice
};

struct Options {
  std::string side = "right";  // "left" addresses idLeft, anything else idRight
  // Replaces the model's device string (the C0 answer).
  std::string deviceString;
  // Time between a request and its answer.
  base::Duration latency{0};
  // Time between the frames of a multi-frame answer.
  base::Duration frameGap{0};
  // Joint travel in raw units per second for each step of the speed byte: a
  // speed byte of 255 crosses the whole 0..255 range in a quarter second.
  double unitsPerSecondPerStep = 4.0;
  // Every period a fault code appears on one joint (next one each time) and
  // stays until cleared; 0 disables it.
  base::Duration faultPeriod = std::chrono::seconds(20);
};

// The device string of a classic model and side, as the hand's firmware
// reports it to the C0 query.
std::string DeviceStringFor(const std::string& model, const std::string& side);
// Whether the model's firmware answers the legacy 64 identity query.
bool AnswersIdentity64(const std::string& model);

class Hand {
 public:
  using Output = std::function<void(canio::Frame)>;

  // A hand of a classic ("can") descriptor; its thread starts at once.
  static base::Result<std::shared_ptr<Hand>> New(DescriptorPtr desc, Options opts = {});
  ~Hand();
  Hand(const Hand&) = delete;
  Hand& operator=(const Hand&) = delete;

  const std::string& Model() const { return desc_->model; }
  const std::string& Side() const { return side_; }
  uint32_t CANID() const { return canID_; }
  DescriptorPtr Descriptor() const { return desc_; }
  std::string DeviceString() const { return deviceString_; }

  void SetFaults(Faults f);
  Faults GetFaults() const;

  // Raw joint values (0..255), in descriptor order.
  std::vector<uint8_t> Positions() const;
  std::vector<uint8_t> Targets() const;
  // The speed byte in force per joint.
  std::vector<uint8_t> Speeds() const;
  // Fault code per channel (as the error reads report them).
  std::vector<uint8_t> FaultCodes() const;
  void RaiseFault(size_t channel, uint8_t code);
  // What a write of the command stored (fields only), or empty.
  std::vector<uint8_t> Register(const std::string& commandID) const;
  // Whether the hand answers control frames (the reply switch).
  bool RepliesToControl() const;
  // Frames addressed to this hand so far, and the most recent of them.
  uint64_t FramesReceived() const;
  std::vector<canio::Frame> RecentFrames() const;

  // True for the frames the hand listens to: classic, standard identifier
  // equal to its own.
  bool Accepts(const canio::Frame& f) const;
  // Hands the hand a frame; only queues it, so the sender is never held up.
  void Deliver(const canio::Frame& f);
  // Where answers go; set by the Channel the hand is attached to.
  void SetOutput(Output out);
  // Ends the hand's thread; later frames are ignored.
  void Stop();

 private:
  struct JointState {
    double pos = 0;
    double target = 0;
    uint8_t speed = 128;
  };
  struct Scheduled {
    canio::Frame frame;
  };
  using TimePoint = base::Clock::time_point;

  Hand(DescriptorPtr desc, Options opts, std::string side, uint32_t canID);
  void run();
  void settleLocked(TimePoint now);
  void handleLocked(const canio::Frame& f, TimePoint now);
  void scheduleLocked(std::vector<std::vector<uint8_t>> replies, uint8_t code, TimePoint at, bool declaredLength);
  void raiseAutoFaultsLocked(TimePoint now);

  // Answers; each returns the payloads to send.
  std::vector<std::vector<uint8_t>> identityStringLocked() const;
  std::vector<uint8_t> identity64Locked() const;
  std::vector<uint8_t> frameLayoutLocked(const model::FrameSpec& spec) const;
  std::vector<std::vector<uint8_t>> readLocked(const model::CANCommandSpec& cmd, TimePoint now);
  std::vector<std::vector<uint8_t>> writeLocked(const model::CANCommandSpec& cmd, const std::vector<uint8_t>& data);
  std::vector<std::vector<uint8_t>> tactileLocked(const model::CANCommandSpec& cmd, size_t finger, TimePoint now) const;
  uint8_t valueLocked(const std::string& kind, size_t channel, TimePoint now) const;
  void applyControlLocked(const model::FrameSpec& spec, const std::vector<uint8_t>& data, TimePoint now);
  void resetRegistersLocked();
  bool movingLocked(size_t joint) const;
  double seconds(TimePoint now) const;

  const DescriptorPtr desc_;
  const Options opts_;
  const std::string side_;
  const uint32_t canID_;
  const std::string deviceString_;
  const TimePoint born_;

  // Lookups built once from the descriptor.
  std::map<std::string, size_t> jointIndex_;
  std::vector<std::vector<size_t>> speedChannelJoints_;  // per speed channel, in descriptor order
  struct ReadRole {
    std::string kind;
    size_t offset = 0;  // first channel this command reports
  };
  std::map<std::string, ReadRole> readRoles_;    // command id -> role
  std::map<std::string, size_t> tactileFinger_;  // command id -> finger

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<canio::Frame, TimePoint>> inbox_;   // guarded by mu_
  std::multimap<TimePoint, canio::Frame> outbox_;          // guarded by mu_
  std::vector<JointState> joints_;                         // guarded by mu_
  TimePoint settled_;                                      // guarded by mu_
  std::map<std::string, std::vector<uint8_t>> registers_;  // guarded by mu_
  std::vector<uint8_t> faults_;                            // guarded by mu_
  int64_t autoFaultsRaised_ = 0;                           // guarded by mu_
  bool replyControl_ = true;                               // guarded by mu_
  uint8_t configuredID_ = 0;                               // guarded by mu_
  Faults scripted_;                                        // guarded by mu_
  uint64_t received_ = 0;                                  // guarded by mu_
  std::deque<canio::Frame> recent_;                        // guarded by mu_
  Output out_;                                             // guarded by mu_
  bool stopping_ = false;                                  // guarded by mu_
  std::thread thread_;
};

using HandPtr = std::shared_ptr<Hand>;

// One in-memory CAN channel with simulated hands on it. The channel installs
// itself as the link's send handler; every frame the bus sends is offered to
// every attached hand.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  static std::shared_ptr<Channel> New(std::shared_ptr<canio::MemoryLink> link = nullptr);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::shared_ptr<canio::MemoryLink>& Link() const { return link_; }
  // Adds a hand; fails when another hand already answers to its identifier.
  base::Error Attach(const HandPtr& hand);
  void Detach(const HandPtr& hand);
  std::vector<HandPtr> Hands() const;
  // A classic bus over the channel's link. One bus per channel.
  base::Result<canio::BusPtr> OpenBus(canio::Options options = {});
  // Stops every hand and releases the link's send handler.
  void Close();

 private:
  explicit Channel(std::shared_ptr<canio::MemoryLink> link) : link_(std::move(link)) {}
  void install();

  const std::shared_ptr<canio::MemoryLink> link_;
  mutable std::mutex mu_;
  std::vector<HandPtr> hands_;  // guarded by mu_
};

using ChannelPtr = std::shared_ptr<Channel>;

// The models of the registry that a simulated classic hand can play, sorted.
std::vector<std::string> ClassicModels(const model::Registry& reg);

// A hand of a model of the registry.
base::Result<HandPtr> NewHandForModel(const model::Registry& reg, const std::string& model, Options opts = {});

}  // namespace sim
