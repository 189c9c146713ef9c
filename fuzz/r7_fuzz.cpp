// R7 answer handling: the matcher, the read-answer decoder, the device
// information decoder and the tactile assembler take arbitrary frames. Each
// must refuse or accept without reading past its input, and what it accepts
// must keep the protocol's shape (n data bytes for a read answer, 72 tactile
// bytes, a node id of 1 to 31).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "hands/r7/r7.h"

namespace r7 = hands::r7;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint32_t request, received;
  std::memcpy(&request, data, 4);
  std::memcpy(&received, data + 4, 4);
  request &= 0x1FFFFFFF;
  received &= 0x1FFFFFFF;
  const uint8_t split = data[8];
  std::span<const uint8_t> rest(data + 9, size - 9);

  const bool match = r7::MatchResponse(request, received, rest);
  if (match && (rest.size() < 3 || r7::IsRequestEcho(rest))) abort();
  // The expected answer identifier of a request always matches a proper answer.
  if (rest.size() > 2 && !r7::IsRequestEcho(rest) && ((request >> 25) & 1) == 0 &&
      !r7::MatchResponse(request, r7::ResponseCANID(request), rest)) {
    abort();
  }

  auto answer = r7::DecodeReadAnswer(rest);
  if (answer.ok()) {
    if (rest[2] != 0 || answer->size() != rest[0]) abort();
    if (answer->size() > 0 && std::memcmp(answer->data(), rest.data() + 3, answer->size()) != 0) abort();
  }

  auto info = r7::DecodeDeviceInfo(rest);
  if (info.ok() && (rest.size() != 18 || info->NodeID < 1 || info->NodeID > 31)) abort();

  const size_t cut = std::min<size_t>(split, rest.size());
  auto tactile = r7::AssembleTactile(rest.first(cut), rest.subspan(cut));
  if (tactile.ok() && tactile->size() != r7::kTactileBytes) abort();
  return 0;
}
