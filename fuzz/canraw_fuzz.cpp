// Kernel frame record decoders, encoders, filter blocks and timestamp control
// data: arbitrary bytes must never crash them, decoded frames must re-encode
// to the same identifier, flags and payload, and filter blocks must cover the
// requested range exactly.
#include <linux/can.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "canio/raw/socketcan.h"

using namespace canio::raw;

namespace {

void checkFD(const uint8_t* in, size_t n) {
  TPCANMsgFD m;
  if (decodeReadFD(in, n, &m) != StatusOK) return;
  if (m.DLC > 15) abort();
  uint8_t out[kFDFrameSize];
  // Remote and classic records read on an FD channel become FD frames when written.
  if (encodeLinuxCANFDFrame(m, out) != StatusOK) abort();
  TPCANMsgFD back;
  if (decodeLinuxCANFDFrame(out, &back) != StatusOK) abort();
  if (back.ID != m.ID || (back.MsgType & ~MsgTypeFD) != (m.MsgType & ~(MsgTypeFD | MsgTypeRemote))) abort();
  static constexpr uint8_t kLens[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  if (std::memcmp(back.Data, m.Data, kLens[m.DLC]) != 0) abort();
}

void checkClassic(const uint8_t* in) {
  TPCANMsg m;
  if (decodeLinuxCANFrame(in, &m) != StatusOK) return;
  uint8_t out[kClassicFrameSize];
  if (encodeLinuxCANFrame(m, out) != StatusOK) abort();
  TPCANMsg back;
  if (decodeLinuxCANFrame(out, &back) != StatusOK) abort();
  if (back.ID != m.ID || back.MsgType != m.MsgType || back.Len != m.Len || std::memcmp(back.Data, m.Data, m.Len) != 0) {
    abort();
  }
}

void checkFilters(const uint8_t* in, size_t n) {
  if (n < 9) return;
  uint32_t from, to;
  std::memcpy(&from, in, 4);
  std::memcpy(&to, in + 4, 4);
  uint8_t mode = in[8] & MsgTypeExtended;
  std::vector<can_filter> f;
  if (socketCANFilters(from, to, mode, &f) != StatusOK) return;
  const uint32_t largest = mode ? CAN_EFF_MASK : CAN_SFF_MASK;
  // Each block is aligned and sized by its mask; together they tile from..to.
  uint64_t next = from;
  for (const auto& b : f) {
    uint32_t id = b.can_id & largest;
    uint32_t span = (~b.can_mask & largest) + 1;
    if (id != next || (id & (span - 1)) != 0) abort();
    if (((b.can_id & CAN_EFF_FLAG) != 0) != (mode != 0)) abort();
    next += span;
  }
  if (next != static_cast<uint64_t>(to) + 1) abort();
}

void checkControl(const uint8_t* in, size_t n) {
  // Arbitrary control data (aligned copy) must be parsed or rejected safely.
  alignas(cmsghdr) uint8_t control[256] = {};
  size_t len = std::min(n, sizeof control);
  std::memcpy(control, in, len);
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = len;
  auto ts = kernelTimestampMicros(&msg);
  (void)ts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkFD(data, size);
  if (size >= kClassicFrameSize) checkClassic(data);
  checkFilters(data, size);
  checkControl(data, size);
  return 0;
}
