#include "canio/frame.h"

#include <ostream>

#include "canio/errors.h"

namespace canio {

std::ostream& operator<<(std::ostream& os, const Payload& p) {
  os << "{";
  for (size_t i = 0; i < p.size(); ++i) os << (i ? ", " : " ") << static_cast<unsigned>(p[i]);
  return os << (p.empty() ? "}" : " }");
}

std::optional<uint8_t> dataLenToDLC(size_t len) {
  for (size_t code = 0; code < kFDLengths.size(); ++code) {
    if (kFDLengths[code] == len) return static_cast<uint8_t>(code);
    if (kFDLengths[code] > len) break;
  }
  return std::nullopt;
}

std::optional<size_t> dlcToDataLen(uint8_t dlc) {
  if (dlc >= kFDLengths.size()) return std::nullopt;
  return kFDLengths[dlc];
}

base::Result<Frame> NewFrame(uint32_t id, std::span<const uint8_t> data) {
  if (id > kMaxStandardID) return ErrIDOutOfRange;
  if (data.size() > 8) return ErrDataTooLong;
  Frame f;
  f.ID = id;
  f.Data.assign(data.begin(), data.end());
  return f;
}

base::Result<Frame> NewFDFrame(uint32_t id, std::span<const uint8_t> data, bool extended, bool brs) {
  if (!IsFDLength(data.size())) return ErrInvalidFDLength;
  if (id > (extended ? kMaxExtendedID : kMaxStandardID)) return ErrIDOutOfRange;
  Frame f;
  f.ID = id;
  f.Data.assign(data.begin(), data.end());
  f.Flags = FlagFD;
  if (extended) f.Flags |= FlagExtended;
  if (brs) f.Flags |= FlagBRS;
  return f;
}

}  // namespace canio
