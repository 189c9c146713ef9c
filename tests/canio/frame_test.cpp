#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "base/format.h"
#include "canio/errors.h"
#include "canio/frame.h"
#include "testutil/status.h"

namespace canio {
namespace {

// Payloads are held in place up to 64 bytes and on the heap beyond; every
// operation must keep the bytes whichever side of that line it starts and
// ends on.
TEST(FramePayload, BytesSurviveCopiesMovesAndResizesAcrossTheInlineLimit) {
  auto bytes = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
  };
  for (size_t n : {0u, 1u, 8u, 63u, 64u, 65u, 130u}) {
    SCOPED_TRACE(n);
    const auto want = bytes(n, 3);
    Frame f;
    f.Data = want;
    EXPECT_EQ(f.Data.size(), n);
    EXPECT_EQ(f.Data, want);
    Frame copy = f;
    EXPECT_EQ(copy.Data, want);
    if (n) copy.Data[0] = 0xEE;
    if (n) {
      EXPECT_EQ(f.Data[0], want[0]);  // a copy owns its bytes
    }
    Frame moved = std::move(copy);
    Frame assigned;
    assigned.Data = {1, 2, 3};
    assigned = f;
    EXPECT_EQ(assigned.Data, want);
    assigned = std::move(moved);
    if (n) {
      EXPECT_EQ(assigned.Data[0], 0xEE);
    }
    EXPECT_EQ(std::vector<uint8_t>(f.Data), want);
    EXPECT_TRUE(std::ranges::equal(std::span<const uint8_t>(f.Data), want));

    for (size_t to : {0u, 5u, 64u, 66u, 140u}) {
      SCOPED_TRACE(to);
      Payload p(want);
      p.resize(to, 0xAB);
      auto expect = want;
      expect.resize(to, 0xAB);
      EXPECT_EQ(p, expect);
      p.push_back(0x5A);
      expect.push_back(0x5A);
      EXPECT_EQ(p, expect);
      Payload q;
      q.assign(expect.begin(), expect.end());
      EXPECT_EQ(q, p);
    }
  }
  Payload filled(70, 0x11);
  EXPECT_EQ(filled, std::vector<uint8_t>(70, 0x11));
  filled.assign(3, 0x22);
  EXPECT_EQ(filled, (std::vector<uint8_t>{0x22, 0x22, 0x22}));
}

TEST(FrameDLC, LengthsAndCodes) {
  const std::pair<size_t, uint8_t> table[] = {{0, 0},   {1, 1},   {7, 7},   {8, 8},   {12, 9}, {16, 10},
                                              {20, 11}, {24, 12}, {32, 13}, {48, 14}, {64, 15}};
  for (auto [len, code] : table) {
    EXPECT_EQ(dataLenToDLC(len), code) << len;
    EXPECT_EQ(dlcToDataLen(code), len) << int(code);
  }
  for (size_t len : {9, 11, 13, 33, 63, 65, 200}) EXPECT_FALSE(dataLenToDLC(len)) << len;
  EXPECT_FALSE(dlcToDataLen(16));
}

TEST(FrameConstructors, RulesAndOrder) {
  std::vector<uint8_t> buf = {1, 2, 3};
  auto f = NewFrame(0x7FF, buf);
  ASSERT_OK(f);
  buf[0] = 9;  // the frame owns its copy
  EXPECT_EQ(f->Data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(f->Flags, 0);
  EXPECT_EQ(f->TimestampMicros, 0u);

  struct Case {
    const char* name;
    base::Result<Frame> got;
    base::Error want;
  } cases[] = {
      {"classic id", NewFrame(0x800, std::vector<uint8_t>(9)), ErrIDOutOfRange},  // id checked first
      {"classic length", NewFrame(0x7FF, std::vector<uint8_t>(9)), ErrDataTooLong},
      {"fd length", NewFDFrame(0x20000000, std::vector<uint8_t>(13), true, false), ErrInvalidFDLength},
      {"fd std id", NewFDFrame(0x800, std::vector<uint8_t>(12), false, false), ErrIDOutOfRange},
      {"fd ext id", NewFDFrame(0x20000000, std::vector<uint8_t>(12), true, false), ErrIDOutOfRange},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_TRUE(c.got.error().SameAs(c.want)) << c.name << ": " << c.got.error().Text();
  }

  auto fd = NewFDFrame(0x1FFFFFFF, std::vector<uint8_t>(12), true, true);
  ASSERT_OK(fd);
  EXPECT_EQ(fd->Flags, FlagFD | FlagExtended | FlagBRS);
  EXPECT_EQ(dataLenToDLC(fd->Data.size()), 9);
  EXPECT_TRUE(fd->Has(FlagFD | FlagBRS));
  EXPECT_FALSE(fd->Has(FlagFD | FlagESI));
}

TEST(Errors, SentinelTexts) {
  const std::pair<const base::Error*, const char*> texts[] = {
      {&ErrQueueEmpty, "can: receive queue empty"},
      {&ErrQueueOverrun, "can: receive queue overrun"},
      {&ErrTransmitQueueFull, "can: transmit queue full"},
      {&ErrBusLight, "can: bus light"},
      {&ErrBusHeavy, "can: bus heavy"},
      {&ErrBusPassive, "can: bus passive"},
      {&ErrBusOff, "can: bus off"},
      {&ErrChannelNotInitialized, "can: channel not initialized"},
      {&ErrInvalidHandle, "can: invalid channel handle"},
      {&ErrInvalidParameterValue, "can: invalid parameter value"},
      {&ErrInvalidParameterType, "can: invalid parameter type"},
      {&ErrIllegalOperation, "can: illegal operation"},
      {&ErrDriverNotLoaded, "can: driver not loaded"},
      {&ErrBusClosed, "can: bus is closed"},
      {&ErrNotSupported, "can: operation not supported by current backend"},
      {&ErrFDRequiresFDBus, "can: FD frame requires a bus opened with OpenFD or OpenSLCANFD"},
      {&ErrIDOutOfRange, "can: CAN ID out of range"},
      {&ErrDataTooLong, "can: data length exceeds capacity"},
      {&ErrInvalidFDLength, "can: invalid CAN FD data length"},
      {&ErrRemoteOnFD, "can: remote frame not allowed on CAN FD"},
      {&ErrMalformedSLCAN, "can: malformed SLCAN record"},
      {&ErrSLCANCannotEncodeESI, "can: CANable SLCAN-FD cannot encode ESI"},
  };
  for (auto [e, t] : texts) EXPECT_EQ(e->Text(), t);
}

TEST(Errors, StatusErrorTextAndMatching) {
  EXPECT_EQ(MakeError(0x20000, "CAN_Write", "invalid CAN frame data").Text(),
            "can: CAN_Write failed: 0x00020000: invalid CAN frame data");
  EXPECT_EQ(MakeError(0x80, "CAN_Write", "").Text(), "can: CAN_Write failed: 0x00000080");

  const std::pair<const base::Error*, uint32_t> bits[] = {
      {&ErrQueueEmpty, 0x20},
      {&ErrQueueOverrun, 0x40},
      {&ErrTransmitQueueFull, 0x80},
      {&ErrBusLight, 0x04},
      {&ErrBusHeavy, 0x08},
      {&ErrBusPassive, 0x40000},
      {&ErrBusOff, 0x10},
      {&ErrChannelNotInitialized, 0x4000000},
      {&ErrInvalidHandle, 0x1C00},
      {&ErrInvalidParameterValue, 0x8000},
      {&ErrInvalidParameterType, 0x4000},
      {&ErrIllegalOperation, 0x80000},
      {&ErrDriverNotLoaded, 0x200},
  };
  for (auto [sentinel, bit] : bits) {
    SCOPED_TRACE(sentinel->Text());
    EXPECT_TRUE(base::Is(MakeError(bit, "op", ""), *sentinel));
    EXPECT_TRUE(base::Is(MakeError(bit | 0x1, "op", ""), *sentinel));
    // Wrapped errors still match.
    EXPECT_TRUE(base::Is(base::Wrap("step", MakeError(bit, "op", "")), *sentinel));
    // No other status sentinel matches a lone bit (except through shared bits).
    for (auto [other, otherBit] : bits) {
      if (other == sentinel) continue;
      if ((bit & otherBit) == otherBit) continue;
      EXPECT_FALSE(base::Is(MakeError(bit, "op", ""), *other)) << other->Text();
    }
  }
  EXPECT_FALSE(base::Is(MakeError(0x0400, "op", ""), ErrInvalidHandle));  // needs all three bits
  EXPECT_FALSE(base::Is(MakeError(0xFFFFFFFF, "op", ""), ErrBusClosed));  // not a status sentinel

  auto held = MakeError(0x1C00, "CAN_Read", "x");
  auto* rec = base::As<Error>(held);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->Has(0x0400));
  EXPECT_FALSE(rec->Has(0));
  auto zero = MakeError(0, "op", "");
  EXPECT_TRUE(base::As<Error>(zero)->Has(0));
}

TEST(Errors, SendManyError) {
  Frame f;
  f.ID = 0x12;
  f.Data = {1, 2};
  auto cause = MakeError(0x80, "CAN_Write", "transmit queue full");
  auto err = base::Error::Make<SendManyError>(1, f, cause);
  f.Data[0] = 7;
  EXPECT_EQ(err.Text(), base::Sprintf("can: SendMany failed at frame[%d]: %v", 1, cause));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(base::Is(err, ErrTransmitQueueFull));
  auto* rec = base::As<SendManyError>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Index, 1);
  EXPECT_EQ(rec->Frame.Data, (std::vector<uint8_t>{1, 2}));
}

}  // namespace
}  // namespace canio
