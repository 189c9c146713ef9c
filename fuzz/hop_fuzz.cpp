// HOP frame decoder and answer assembler: arbitrary frame bodies must be
// decoded or refused with a protocol error, a decoded fragment must carry
// exactly EDL bytes, and the assembler fed any sequence of fragments must
// never hold more than it asked for nor accept anything after completing.
// The product-information parser takes any byte string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hop/hop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Header: the request the assembler expects (MI, SI, RTS, length).
  const uint8_t mi = data[0] & 0x7F;
  const bool rts = (data[0] & 0x80) != 0;
  const uint8_t si = data[1];
  const size_t expected = 1 + data[2];
  hop::Assembler asm_(mi, si, rts, expected);
  bool complete = false;
  // Body: frames, each one length byte followed by that many bytes.
  size_t pos = 3;
  while (pos < size) {
    const size_t want = data[pos++] % 72;
    const size_t len = std::min<size_t>(want, size - pos);
    std::span<const uint8_t> body(data + pos, len);
    pos += len;
    auto f = hop::Decode(body);
    if (!f.ok()) {
      if (!base::As<hop::ProtocolError>(f.error())) abort();
      continue;
    }
    if (body.size() < 3 || f->Data.size() != body[2] || f->Data.size() > 61) abort();
    if (f->MI != (body[0] & 0x7F) || f->RTS != ((body[0] & 0x80) != 0) || f->SI != body[1]) abort();
    const size_t before = asm_.Bytes().size();
    auto err = asm_.Add(*f);
    if (!err.ok()) {
      if (asm_.Bytes().size() != before) abort();  // a refused fragment changes nothing
    } else {
      if (complete) abort();  // nothing is accepted after the answer is complete
      if (asm_.Bytes().size() != before + f->Data.size()) abort();
    }
    if (asm_.Bytes().size() > expected) abort();
    complete = asm_.Complete();
  }
  auto info = hop::ParseProductInfo(std::span<const uint8_t>(data, size));
  if (info.Model.size() > 16 || info.HandSide.size() > 8) abort();
  return 0;
}
