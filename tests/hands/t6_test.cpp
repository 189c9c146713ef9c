#include "hands/t6/t6.h"

#include <gtest/gtest.h>

#include "hands/fd_test_util.h"
#include "sim/fd_channel.h"
#include "testutil/status.h"

namespace {

using fdtest::Ctx;
using fdtest::FD;
namespace t6 = hands::t6;

TEST(T6Wire, Identifiers) {
  EXPECT_EQ(t6::BuildCANID(2, 0x03, false), 0x00406000u);
  EXPECT_EQ(t6::BuildCANID(1, 0x06, true), 0x0020D000u);
  EXPECT_EQ(t6::t6DeviceID("left"), 2);
  EXPECT_EQ(t6::t6DeviceID("Left"), 1);
  EXPECT_EQ(t6::t6DeviceID(""), 1);
}

TEST(T6Wire, ParseDeviceInfo) {
  std::vector<uint8_t> b;
  auto text = [&](const std::string& s) { b.insert(b.end(), s.begin(), s.end()); };
  text("T6-PRO");
  b.resize(10, 0);
  text("SN12345");
  b.push_back(0);
  b.push_back(0);
  text("1.2.3");
  b.push_back(0);
  text("HW7");
  while (b.size() < 46) b.push_back(0);
  b.push_back(2);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  ASSERT_EQ(b.size(), 51u);
  auto d = t6::ParseDeviceInfo(b);
  ASSERT_OK(d);
  EXPECT_EQ(d->ProductModel, "T6-PRO");
  EXPECT_EQ(d->SerialNumber, "SN12345");
  EXPECT_EQ(d->SoftwareVersion, "1.2.3");
  EXPECT_EQ(d->HardwareVersion, "HW7");
  EXPECT_EQ(d->HandSide, "left");
  EXPECT_EQ(d->UniqueID, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));
  b[46] = 9;
  EXPECT_EQ(t6::ParseDeviceInfo(b)->HandSide, "unknown");
  b.resize(50);
  EXPECT_EQ(t6::ParseDeviceInfo(b).error().Text(), "设备信息不足: 50 字节");
}

TEST(T6Wire, AssembleTactile) {
  std::vector<uint8_t> s1(64), s2(9);
  for (int i = 0; i < 64; ++i) s1[i] = static_cast<uint8_t>(i);
  s1[0] = 1;
  for (int i = 0; i < 9; ++i) s2[i] = static_cast<uint8_t>(100 + i);
  auto t = t6::AssembleTactile(s1, s2);
  ASSERT_OK(t);
  EXPECT_TRUE(t->Online);
  EXPECT_EQ(t->Matrix[0], 1);
  EXPECT_EQ(t->Matrix[62], 63);
  EXPECT_EQ(t->Matrix[63], 100);
  EXPECT_EQ(t->Matrix[71], 108);
  auto eight = t6::AssembleTactile(s1, std::span<const uint8_t>(s2).first(8));
  ASSERT_OK(eight);
  EXPECT_EQ(eight->Matrix[71], 0);  // a missing ninth byte is 0
  struct Case {
    std::vector<uint8_t> a, b;
    std::string text;
  } cases[] = {
      {std::vector<uint8_t>(63, 1), s2, "触觉段1不足: 63 字节，需要 64"},
      {s1, std::vector<uint8_t>(7, 1), "触觉段2不足: 7 字节，需要至少 8"},
      {[&] {
         auto x = s1;
         x[0] = 2;
         return x;
       }(),
       s2, "在线标志无效: 0x02（期望 0 或 1）"},
  };
  for (const auto& c : cases) EXPECT_EQ(t6::AssembleTactile(c.a, c.b).error().Text(), c.text);
}

TEST(T6Client, AnswerWithWriteBitIsNotTaken) {
  auto t = std::make_shared<fdtest::ScriptTransport>([](const canio::Frame& f) {
    return std::vector<canio::Frame>{FD(f.ID | 0x1000, std::vector<uint8_t>(32, 1), true),
                                     FD(t6::BuildCANID(1, 0x03, false), std::vector<uint8_t>(32, 1), true)};
  });
  auto c = t6::NewClientSession(canfd::NewSession(t), 2, std::chrono::milliseconds(40), nullptr, nullptr);
  auto r = c->GetCurrentPos(Ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "读寄存器 0x03 超时 (device=0x02)");
  ASSERT_EQ(t->Sent().size(), 1u);
  EXPECT_EQ(t->Sent()[0].ID, 0x00406000u);
  EXPECT_TRUE(t->Sent()[0].Data.empty());
}

TEST(T6Client, ShortVectorsAndBitsZeroToElevenIgnored) {
  auto t = std::make_shared<fdtest::ScriptTransport>([](const canio::Frame& f) {
    return std::vector<canio::Frame>{FD(f.ID | 0x0ABC, std::vector<uint8_t>(12, 1), true)};
  });
  auto c = t6::NewClientSession(canfd::NewSession(t), 0, std::chrono::milliseconds(40), nullptr, nullptr);
  EXPECT_EQ(c->DeviceID(), 1);
  EXPECT_EQ(c->GetMotorCurrent(Ctx()).error().Text(), "i16 向量不足: 12 字节");
  EXPECT_EQ(c->GetTemperature(Ctx()).error().Text(), "u8 向量不足: 12 字节");
  EXPECT_EQ(c->GetTactile(Ctx(), 5).error().Text(), "无效手指索引");
  EXPECT_NE(base::As<t6::RegisterError>(c->GetTactile(Ctx(), -1).error()), nullptr);
}

struct T6Rig {
  sim::fd::Channel ch;
  std::shared_ptr<sim::fd::T6Hand> hand;
  canio::BusPtr bus;
  std::shared_ptr<t6::Driver> drv;
  explicit T6Rig(const std::string& side = "left") {
    hand = ch.AddT6(side);
    bus = ch.Open().value();
    drv = t6::NewDriverSession(fdtest::Descriptor("T6"), canfd::SharedSession(bus), t6::t6DeviceID(side), nullptr);
  }
  ~T6Rig() { bus->Close().Ignore(); }
  std::vector<int> LastWrite(uint8_t reg) {
    std::vector<int> out;
    for (const auto& f : ch.Sent()) {
      if (f.ID != t6::BuildCANID(hand->DeviceID(), reg, true)) continue;
      EXPECT_EQ(f.Data.size(), 48u);
      EXPECT_EQ(f.Data[32], 0);
      EXPECT_EQ(f.Data[33], 0);
      out.clear();
      for (int i = 0; i < 16; ++i) out.push_back(int16_t(f.Data[2 * i] | (f.Data[2 * i + 1] << 8)));
    }
    return out;
  }
};

TEST(T6Driver, JointsAndSpeed) {
  T6Rig r;
  std::vector<double> v(16, 0.5);
  v[4] = 1.2;    // m5 -30..30, clamped
  v[10] = 0.25;  // m11 -20..20
  ASSERT_OK(r.drv->SetSpeed(Ctx(), {0.5}));
  EXPECT_EQ(r.LastWrite(0x07), std::vector<int>(16, 50));
  ASSERT_OK(r.drv->SetJoints(Ctx(), "", v));
  auto w = r.LastWrite(0x06);
  ASSERT_EQ(w.size(), 16u);
  EXPECT_EQ(w[0], 60);
  EXPECT_EQ(w[1], 75);
  EXPECT_EQ(w[4], 30);
  EXPECT_EQ(w[10], -10);
  EXPECT_EQ(r.drv->SetJoints(Ctx(), "", std::vector<double>(17, 0)).Text(), "T6 需要 16 个关节值,收到 17");
  EXPECT_EQ(r.drv->SetSpeed(Ctx(), {0, 0}).Text(), "T6 速度需要 1 或 16 个值,收到 2");
  EXPECT_TRUE(base::Is(r.drv->SetSpeed(Ctx(), {0, 0}), driver::ErrInvalidArgument));
  EXPECT_TRUE(fdtest::Eventually([&] {
    auto p = r.drv->ReadState(Ctx(), driver::StateKind::kPosition);
    return p.ok() && std::abs((*p)[2] - 0.5) < 1e-9 && std::abs((*p)[10] - 0.25) < 1e-9;
  }));
  EXPECT_TRUE(base::Is(r.drv->SetTorque(Ctx(), {0.5}), driver::ErrUnsupported));
  EXPECT_FALSE(r.drv->WritesState());
  EXPECT_TRUE(base::Is(r.drv->WriteState(Ctx(), driver::StateKind::kTorque, 0, {0.5}), driver::ErrUnsupported));
  EXPECT_TRUE(
      base::Is(r.drv->ExecuteCANCommand(Ctx(), "torque", driver::kOperationRead, {}).error(), driver::ErrUnsupported));
}

TEST(T6Driver, StatesErrorsAndInfo) {
  T6Rig r("right");
  for (auto kind : {"position", "speed", "current", "temperature", "error"}) {
    SCOPED_TRACE(kind);
    auto s = r.drv->ReadState(Ctx(), driver::StateKindFromName(kind).value());
    ASSERT_OK(s);
    EXPECT_EQ(s->size(), 16u);
  }
  EXPECT_TRUE(base::Is(r.drv->ReadState(Ctx(), driver::StateKind::kTorque).error(), driver::ErrUnsupported));
  r.hand->RaiseError(3, 0x21);
  EXPECT_EQ((*r.drv->ReadState(Ctx(), driver::StateKind::kError))[3], 0x21);
  ASSERT_OK(r.drv->ClearErrors(Ctx()));
  EXPECT_TRUE(fdtest::Eventually([&] { return r.hand->Errors()[3] == 0; }));
  auto d = r.drv->DeviceInfo(Ctx());
  ASSERT_OK(d);
  EXPECT_EQ(d->Model, "T6");
  EXPECT_EQ(d->HandSide, "right");
  EXPECT_EQ(d->SerialNumber, "T6R2024003");
  EXPECT_EQ(d->SoftwareVersion, "V1.3.2");
  for (auto err : {r.drv->Enable(Ctx()), r.drv->Disable(Ctx()), r.drv->Home(Ctx())}) {
    EXPECT_TRUE(base::Is(err, driver::ErrUnsupported));
  }
}

TEST(T6Driver, Tactile) {
  T6Rig r;
  auto t = r.drv->ReadTactile(Ctx(), 2);
  ASSERT_OK(t);
  EXPECT_TRUE(t->Online);
  EXPECT_EQ(t->Data->size(), 72u);
  EXPECT_EQ(r.drv->ReadTactile(Ctx(), 7).error().Text(), "finger 应为 0~4");
  struct Case {
    const char* name;
    sim::fd::Faults f;
    std::string text;
  } cases[] = {
      {"online byte",
       [] {
         sim::fd::Faults f;
         f.tactileOnlineByte = 2;
         return f;
       }(),
       "在线标志无效: 0x02（期望 0 或 1）"},
      {"second missing",
       [] {
         sim::fd::Faults f;
         f.tactileDropSecond = true;
         return f;
       }(),
       "触觉段2(0x0E): 读寄存器 0x0E 超时 (device=0x02)"},
      {"short first",
       [] {
         sim::fd::Faults f;
         f.lengthDelta = -20;
         return f;
       }(),
       "触觉段1不足: 48 字节，需要 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.hand->SetFaults(c.f);
    auto bad = r.drv->ReadTactile(Ctx(), 2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text(), c.text);
  }
  sim::fd::Faults off;
  off.tactileOnlineByte = 0;
  r.hand->SetFaults(off);
  auto offline = r.drv->ReadTactile(Ctx(), 0);
  ASSERT_OK(offline);
  EXPECT_FALSE(offline->Online);
}

TEST(T6Sim, IdentificationReadsBothDeviceIDs) {
  sim::fd::Channel ch;
  ch.AddT6("left");
  auto bus = ch.Open().value();
  auto right = t6::NewClient(bus, 1, std::chrono::milliseconds(50), nullptr, nullptr)->GetDeviceInfo(Ctx());
  EXPECT_FALSE(right.ok());
  auto left = t6::NewClient(bus, 2, std::chrono::milliseconds(50), nullptr, nullptr)->GetDeviceInfo(Ctx());
  ASSERT_OK(left);
  EXPECT_EQ(left->HandSide, "left");
  EXPECT_EQ(left->ProductModel, "T6");
  bus->Close().Ignore();
}

}  // namespace
