// Hand model descriptors: the JSON document that says which joints a hand
// model has, what it can do, and how its classic CAN frames and function
// codes are laid out (family "can") or which CAN FD protocol client serves it
// (family "canfd").
//
// Descriptors are decoded once at start-up and never changed afterwards, so
// they may be shared between threads and read without a lock.
//
// JSON reading is lenient: member names match without regard to letter case,
// unknown members are ignored, absent members leave the field empty, byte
// lists are read from an array of numbers or from a base64 text. Writing
// produces the served form: keys in a fixed order, members marked "omitted
// when empty" left out when empty, and the lists that are not so marked
// written as null when absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace model {

// A list that remembers whether it was present at all. An absent list is
// served as `null`, a present but empty one as `[]`; once it holds elements
// the difference disappears. Lists built in code start absent.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit by design

  bool IsNull() const { return this->empty() && !present_; }
  void SetPresent(bool present) { present_ = present; }

  friend bool operator==(const List& a, const List& b) {
    return static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b) && a.IsNull() == b.IsNull();
  }

 private:
  bool present_ = false;
};

using Bytes = std::vector<uint8_t>;

struct Joint {
  std::string id;
  std::string name;
  double min = 0;
  double max = 0;
  double default_ = 0;  // JSON key "default"
  std::string unit;     // omitted when empty
  std::string group;    // omitted when empty

  bool operator==(const Joint&) const = default;
};

struct ControlMode {
  std::string id;
  std::string name;
  List<std::string> jointRefs;

  bool operator==(const ControlMode&) const = default;
};

struct Mapping {
  std::string joint;  // a joint id; a free label in "speed" frames
  int64_t byteIndex = 0;

  bool operator==(const Mapping&) const = default;
};

struct FrameSpec {
  std::string mode;  // "" for plain joint writes, a control mode id, or "speed"
  uint8_t commandCode = 0;
  int64_t length = 0;  // total frame length including the command code
  List<Mapping> mapping;

  bool operator==(const FrameSpec&) const = default;
};

struct CANReadSpec {
  std::string kind;
  int64_t len = 0;
  std::string label;                // omitted when empty
  std::string unit;                 // omitted when empty
  std::vector<std::string> labels;  // omitted when empty
  List<std::string> commands;

  bool operator==(const CANReadSpec&) const = default;
};

struct CANTactileSpec {
  int64_t rows = 0;
  int64_t cols = 0;
  std::string indexMode;  // "coordinate" or "sequence"
  List<std::string> commands;

  bool operator==(const CANTactileSpec&) const = default;
};

struct CANCommandReadSpec {
  Bytes payload;  // omitted when empty

  bool operator==(const CANCommandReadSpec&) const = default;
};

struct CANCommandWriteSpec {
  Bytes prefix;                     // omitted when empty
  std::vector<std::string> fields;  // omitted when empty
  Bytes defaults;                   // omitted when empty
  Bytes fixed;                      // omitted when empty
  int64_t min = 0;                  // omitted when zero
  int64_t max = 0;                  // omitted when zero; zero means 255

  // The highest value a field may take.
  int64_t EffectiveMax() const { return max == 0 ? 255 : max; }

  bool operator==(const CANCommandWriteSpec&) const = default;
};

struct CANCommandResponseSpec {
  std::string mode;        // "single" or "multi"
  std::string format;      // omitted when empty
  std::string match;       // omitted when empty; "" means "code"
  int64_t length = 0;      // omitted when zero
  int64_t frameCount = 0;  // omitted when zero
  int64_t timeoutMs = 0;   // omitted when zero; zero means 200 ms

  bool operator==(const CANCommandResponseSpec&) const = default;
};

struct CANCommandSpec {
  std::string id;
  uint8_t code = 0;
  std::string name;
  std::string category;
  std::string description;                         // omitted when empty
  std::optional<CANCommandReadSpec> read;          // omitted when absent
  std::optional<CANCommandWriteSpec> write;        // omitted when absent
  std::optional<CANCommandResponseSpec> response;  // omitted when absent
  bool dangerous = false;                          // omitted when false

  bool operator==(const CANCommandSpec&) const = default;
};

struct CANSpec {
  std::string idLeft;
  std::string idRight;
  int64_t interFrameDelayMs = 0;  // omitted when zero
  List<FrameSpec> frames;
  std::vector<CANReadSpec> reads;         // omitted when empty
  std::optional<CANTactileSpec> tactile;  // omitted when absent
  std::vector<CANCommandSpec> commands;   // omitted when empty

  // The identifier of a hand on the given side: idLeft for "left" (in any
  // letter case), idRight for every other side, "unknown" and "" included.
  base::Result<uint32_t> CANID(std::string_view side) const;

  // The first command with exactly this id, or nullptr.
  const CANCommandSpec* CommandByID(std::string_view id) const;

  bool operator==(const CANSpec&) const = default;
};

struct FDFrameSpec {
  bool extended = false;
  bool brs = false;
  std::string padding;  // omitted when empty; "none" or "dlc"

  bool operator==(const FDFrameSpec&) const = default;
};

// One readable state kind; also the common form in which drivers report one.
struct ReadSpec {
  std::string kind;
  int64_t len = 0;
  std::string label;                // omitted when empty
  std::string unit;                 // omitted when empty
  bool writable = false;            // omitted when false
  std::vector<std::string> labels;  // omitted when empty

  bool operator==(const ReadSpec&) const = default;
};

struct TactileSensorSpec {
  int64_t id = 0;
  std::string name;  // omitted when empty
  int64_t rows = 0;  // omitted when zero
  int64_t cols = 0;  // omitted when zero
  std::string unit;  // omitted when empty

  bool operator==(const TactileSensorSpec&) const = default;
};

struct TactileSpec {
  int64_t fingers = 0;                     // omitted when zero
  int64_t rows = 0;                        // omitted when zero
  int64_t cols = 0;                        // omitted when zero
  bool dynamic = false;                    // omitted when false
  std::vector<TactileSensorSpec> sensors;  // omitted when empty

  bool operator==(const TactileSpec&) const = default;
};

struct CANFDSpec {
  std::string adapter;                 // "r7", "t6" or "t8"
  std::string protocol;                // omitted when empty
  std::optional<FDFrameSpec> frame;    // omitted when absent
  std::vector<ReadSpec> reads;         // omitted when empty
  std::string positionWritePolicy;     // omitted when empty; "full-vector"
  std::optional<TactileSpec> tactile;  // omitted when absent

  bool operator==(const CANFDSpec&) const = default;
};

// Family values.
inline constexpr std::string_view kFamilyCAN = "can";
inline constexpr std::string_view kFamilyCANFD = "canfd";

// The position write policy under which every write carries all joints.
inline constexpr std::string_view kFullVectorPolicy = "full-vector";

// The read kinds a descriptor may declare.
inline constexpr std::string_view kReadKinds[] = {
    "position", "speed",       "acceleration", "torque",      "current",
    "voltage",  "temperature", "error",        "normalForce", "proximity",
};
bool IsReadKind(std::string_view kind);

struct Descriptor {
  std::string model;
  std::string family;
  std::string displayName;
  std::string color;  // omitted when empty
  // Which end of the raw range of the bending joints is the open hand:
  // "max" or "min"; omitted when empty (not declared). Only how consoles
  // show the joints depends on it, never what goes on the wire.
  std::string openAt;
  List<std::string> capabilities;
  List<Joint> joints;
  std::vector<ControlMode> controlModes;  // omitted when empty
  std::optional<CANSpec> can;             // omitted when absent
  std::optional<CANFDSpec> canfd;         // omitted when absent

  // Exact match against capabilities.
  bool HasCapability(std::string_view capability) const;

  // The first joint with exactly this id, or nullptr.
  const Joint* JointByID(std::string_view id) const;

  // The first command of the can section with exactly this id; nullptr when
  // there is none or no can section.
  const CANCommandSpec* CommandByID(std::string_view id) const;

  // The read of this exact kind: can.reads first, then canfd.reads. A
  // classic CAN read is reported with writable false.
  std::optional<ReadSpec> ReadSpecFor(std::string_view kind) const;

  // True exactly when the canfd section asks for full-vector position writes.
  bool RequiresFullPositionVector() const;

  // The joint ids in the order in which values are given for `mode`: the
  // jointRefs of the control mode with exactly this id, else all joints.
  std::vector<std::string> positionJointOrder(std::string_view mode) const;

  // Whether the descriptor is usable; the first failing rule decides.
  base::Error Validate() const;

  // The ordered vector of normalised values (0 to 1) a position write in
  // `mode` needs, from targets given per joint id. Missing joints take their
  // normalised default, except under the full-vector policy where every joint
  // must be given a finite value in 0..1.
  base::Result<std::vector<double>> ResolvePositionValues(
      std::string_view mode, const std::map<std::string, double, std::less<>>& values) const;

  bool operator==(const Descriptor&) const = default;
};

// Parses a CAN identifier: blanks trimmed, letter case ignored, one optional
// "0x" prefix, then at most 32 bits of hexadecimal digits.
base::Result<uint32_t> parseHexU32(std::string_view text);

// Parses one descriptor document and applies the reading rules above; the
// result is not validated.
base::Result<Descriptor> DecodeDescriptor(std::string_view json);

// The served form of a descriptor.
nlohmann::ordered_json ToJSON(const Descriptor& d);
void to_json(nlohmann::ordered_json& j, const Descriptor& d);

}  // namespace model
