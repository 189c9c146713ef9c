#include "model/descriptor.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace model {

namespace {

base::Error numError(std::string_view num, std::string_view why) {
  return base::Error::New("strconv.ParseUint: parsing " + base::Quote(num) + ": " + std::string(why));
}

}  // namespace

bool IsReadKind(std::string_view kind) {
  return std::find(std::begin(kReadKinds), std::end(kReadKinds), kind) != std::end(kReadKinds);
}

base::Result<uint32_t> parseHexU32(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return base::Error::New("空 ID");
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view digits = s;
  if (digits.substr(0, 2) == "0x") digits.remove_prefix(2);
  if (digits.empty()) return numError(digits, "invalid syntax");
  constexpr uint64_t kMax = 0xFFFFFFFFu;
  uint64_t n = 0;
  // Checked digit by digit so that the first offending character decides
  // between a syntax and a range failure.
  for (char c : digits) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a') + 10;
    } else {
      return numError(digits, "invalid syntax");
    }
    n = n * 16 + d;
    if (n > kMax) return numError(digits, "value out of range");
  }
  return static_cast<uint32_t>(n);
}

base::Result<uint32_t> CANSpec::CANID(std::string_view side) const {
  return parseHexU32(base::EqualFoldASCII(side, "left") ? idLeft : idRight);
}

const CANCommandSpec* CANSpec::CommandByID(std::string_view id) const {
  for (const auto& c : commands) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool Descriptor::HasCapability(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

const Joint* Descriptor::JointByID(std::string_view id) const {
  for (const auto& j : joints) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

const CANCommandSpec* Descriptor::CommandByID(std::string_view id) const {
  if (!can) return nullptr;
  return can->CommandByID(id);
}

std::optional<ReadSpec> Descriptor::ReadSpecFor(std::string_view kind) const {
  if (can) {
    for (const auto& r : can->reads) {
      if (r.kind == kind) {
        // Whether the command behind a classic read can also be written is a
        // property of that command, not of the read kind.
        return ReadSpec{r.kind, r.len, r.label, r.unit, false, r.labels};
      }
    }
  }
  if (canfd) {
    for (const auto& r : canfd->reads) {
      if (r.kind == kind) return r;
    }
  }
  return std::nullopt;
}

bool Descriptor::RequiresFullPositionVector() const { return canfd && canfd->positionWritePolicy == kFullVectorPolicy; }

std::vector<std::string> Descriptor::positionJointOrder(std::string_view mode) const {
  if (!mode.empty()) {
    for (const auto& m : controlModes) {
      if (m.id == mode) return {m.jointRefs.begin(), m.jointRefs.end()};
    }
  }
  std::vector<std::string> out;
  out.reserve(joints.size());
  for (const auto& j : joints) out.push_back(j.id);
  return out;
}

}  // namespace model
