// T6 answer parsers: the device information and the two tactile segments
// arrive as arbitrary register contents; parsing must never read past them,
// and an accepted tactile answer is the 72-byte matrix of the segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hands/t6/t6.h"

namespace t6 = hands::t6;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  auto info = t6::ParseDeviceInfo(rest);
  if (info.ok()) {
    if (info->ProductModel.size() > 10) abort();
    if (info->HandSide != "left" && info->HandSide != "right" && info->HandSide != "unknown") abort();
    if (info->UniqueID.size() >= rest.size()) abort();
  }
  const size_t cut = std::min<size_t>(data[0], rest.size());
  auto tactile = t6::AssembleTactile(rest.first(cut), rest.subspan(cut));
  if (tactile.ok()) {
    if (tactile->Seg1Len != 64 || tactile->Seg2Len < 8 || tactile->Seg2Len > 9) abort();
    if (tactile->Online != (rest[0] == 1)) abort();
    if (tactile->Matrix[0] != rest[1]) abort();
  }
  return 0;
}
