#include "hands/t8/t8.h"
#include "base/format.h"
#include "hands/t6/t6.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "handreg/handreg.h"
#include "hands/fd_test_util.h"
#include "hands/register.h"
#include "sim/fd_channel.h"
#include "testutil/status.h"

namespace {

using fdtest::Ctx;

struct T8Rig {
  sim::fd::Channel ch;
  std::shared_ptr<sim::fd::T8Hand> hand;
  canio::BusPtr bus;
  std::shared_ptr<hands::t8::Driver> drv;
  explicit T8Rig(const std::string& side = "right") {
    hand = ch.AddT8(side);
    bus = ch.Open().value();
    drv = hands::t8::NewDriverForSide(fdtest::Descriptor("T8"), canfd::SharedSession(bus), side, nullptr);
  }
  ~T8Rig() { bus->Close().Ignore(); }
};

TEST(T8Driver, SetJointsWritesThePlacedBlock) {
  T8Rig r;
  ASSERT_OK(r.drv->SetJoints(Ctx(), "", std::vector<double>(20, 0.5)));
  auto sent = r.ch.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ID, 0x001u);
  ASSERT_EQ(sent[0].Data.size(), 32u);  // 28 bytes padded
  EXPECT_EQ(sent[0].Data[0], 0x01);
  EXPECT_EQ(sent[0].Data[1], 0x00);
  EXPECT_EQ(sent[0].Data[2], 25);
  for (int pos = 0; pos < 25; ++pos) {
    bool empty = (pos >= 1 && pos <= 4) || pos == 15;
    EXPECT_EQ(sent[0].Data[3 + pos], empty ? 0 : 128) << "position " << pos;
  }
  for (int pos = 28; pos < 32; ++pos) EXPECT_EQ(sent[0].Data[pos], 0);
}

TEST(T8Driver, JointsMoveTowardsTheTargets) {
  T8Rig r;
  std::vector<double> v(20);
  for (int i = 0; i < 20; ++i) v[i] = i / 19.0;
  ASSERT_OK(r.drv->SetJoints(Ctx(), "position", v));
  auto first = r.drv->ReadState(Ctx(), driver::StateKind::kPosition);
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 20u);
  bool reached = fdtest::Eventually([&] {
    auto p = r.drv->ReadState(Ctx(), driver::StateKind::kPosition);
    if (!p.ok()) return false;
    for (int i = 0; i < 20; ++i) {
      if (std::abs((*p)[i] - std::round(v[i] * 255) / 255) > 1e-9) return false;
    }
    return true;
  });
  EXPECT_TRUE(reached);
  // Not instantly: at least one joint had to travel more than one step.
  bool movedGradually = false;
  for (int i = 0; i < 20; ++i) movedGradually |= std::abs((*first)[i] - v[i]) > 0.01;
  EXPECT_TRUE(movedGradually);
}

TEST(T8Driver, RejectedCommandsSendNothing) {
  T8Rig r;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<base::Error()> op;
    std::string text;
  } cases[] = {
      {"19 joints", [&] { return r.drv->SetJoints(Ctx(), "", std::vector<double>(19, 0.5)); },
       "参数无效: T8 需要 20 个关节值,收到 19"},
      {"above one",
       [&] {
         auto v = std::vector<double>(20, 0.5);
         v[7] = 1.01;
         return r.drv->SetJoints(Ctx(), "", v);
       },
       "参数无效: T8 normalized joint[7]=1.01 must be within [0,1]"},
      {"nan",
       [&] {
         auto v = std::vector<double>(20, 0.5);
         v[3] = nan;
         return r.drv->SetJoints(Ctx(), "", v);
       },
       "参数无效: T8 normalized joint[3]=NaN must be within [0,1]"},
      {"speed 19", [&] { return r.drv->SetSpeed(Ctx(), std::vector<double>(19, 0.5)); },
       "参数无效: T8 需要 20 个值或 1 个广播值,收到 19"},
      {"speed negative", [&] { return r.drv->SetSpeed(Ctx(), {-0.1}); },
       "参数无效: T8 normalized value[0]=-0.1 must be within [0,1]"},
      {"torque slice",
       [&] {
         return r.drv->WriteState(Ctx(), driver::StateKind::kTorque, 18, {1, 2, 3});
       },
       "参数无效: T8 state slice offset=18 length=3 exceeds 20 joints"},
      {"torque empty", [&] { return r.drv->WriteState(Ctx(), driver::StateKind::kTorque, 0, {}); },
       "参数无效: T8 state slice offset=0 length=0 exceeds 20 joints"},
      {"torque fraction",
       [&] {
         return r.drv->WriteState(Ctx(), driver::StateKind::kTorque, 0, {1, 2.5});
       },
       "参数无效: T8 raw state value[1]=2.5 must be an integer within [0,255]"},
      {"torque 256", [&] { return r.drv->WriteState(Ctx(), driver::StateKind::kVoltage, 0, {256}); },
       "参数无效: T8 raw state value[0]=256 must be an integer within [0,255]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.op();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(base::Is(err, driver::ErrInvalidArgument));
  }
  for (auto kind : {"position", "speed", "error", "normalForce"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(
        base::Is(r.drv->WriteState(Ctx(), driver::StateKindFromName(kind).value(), 0, {1}), driver::ErrUnsupported));
  }
  EXPECT_TRUE(r.ch.Sent().empty());
}

TEST(T8Driver, SpeedBroadcastAndStateWrite) {
  T8Rig r;
  ASSERT_OK(r.drv->SetSpeed(Ctx(), {1}));
  auto speed = r.hand->Block(0x02);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(speed[hands::t8::kPlacement[i]], 255);
  EXPECT_EQ(speed[15], 0);
  ASSERT_OK(r.drv->WriteState(Ctx(), driver::StateKind::kTorque, 17, {10, 20, 30}));
  auto torque = r.hand->Block(0x06);
  // Raw offsets: no joint placement.
  EXPECT_EQ(torque[17], 10);
  EXPECT_EQ(torque[18], 20);
  EXPECT_EQ(torque[19], 30);
  auto read = r.drv->ReadState(Ctx(), driver::StateKind::kSpeed);
  ASSERT_OK(read);
  EXPECT_EQ((*read)[0], 255);
}

TEST(T8Driver, ReadStateKinds) {
  T8Rig r;
  for (auto kind : {"position", "speed", "acceleration", "current", "voltage", "torque", "temperature", "error"}) {
    SCOPED_TRACE(kind);
    auto v = r.drv->ReadState(Ctx(), driver::StateKindFromName(kind).value());
    ASSERT_OK(v);
    EXPECT_EQ(v->size(), 20u);
  }
  EXPECT_TRUE(base::Is(r.drv->ReadState(Ctx(), driver::StateKind::kNormalForce).error(), driver::ErrUnsupported));
  auto temp = r.drv->ReadState(Ctx(), driver::StateKind::kTemperature);
  EXPECT_GE((*temp)[0], 20);
  // The position read carries the RTS flag.
  bool sawRTS = false;
  for (const auto& f : r.ch.Sent()) sawRTS |= f.Data.size() == 3 && f.Data[0] == 0x81 && f.Data[2] == 36;
  EXPECT_TRUE(sawRTS);
}

TEST(T8Driver, Tactile) {
  T8Rig r;
  auto t = r.drv->ReadTactile(Ctx(), 1);
  ASSERT_OK(t);
  EXPECT_TRUE(t->Online);
  EXPECT_EQ(t->SensorID, 2);
  EXPECT_EQ(t->Name, "食指");
  EXPECT_EQ(t->Rows, 12);
  EXPECT_EQ(t->Cols, 6);
  EXPECT_EQ(t->TotalLength, 72);
  ASSERT_TRUE(t->Data.has_value());
  EXPECT_EQ(t->Data->size(), 72u);
  auto thumb = r.drv->ReadTactile(Ctx(), 0);
  ASSERT_OK(thumb);
  EXPECT_EQ(thumb->Data->size(), 320u);
  EXPECT_EQ(r.drv->ReadTactile(Ctx(), 5).error().Text(), "finger 应为 0~4");

  sim::fd::Faults f;
  f.sensorTotalDelta = -2;
  r.hand->SetFaults(f);
  auto bad = r.drv->ReadTactile(Ctx(), 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "T8 sensor 2 触觉尺寸不一致: 12x6 total=70 data=70");
}

TEST(T8Driver, DeviceInfoSide) {
  struct Case {
    std::string productSide, want;
  } cases[] = {{"LEFT", "left"}, {"Right", "right"}, {"L", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.productSide);
    T8Rig r;
    sim::fd::Faults f;
    f.productSide = c.productSide;
    r.hand->SetFaults(f);
    auto d = r.drv->DeviceInfo(Ctx());
    ASSERT_OK(d);
    EXPECT_EQ(d->HandSide, c.want);
    EXPECT_EQ(d->Model, "T8");
    EXPECT_EQ(d->Protocol, "HOP");
    EXPECT_EQ(d->HardwareVersion, "CT-2.0");
    EXPECT_EQ(d->SerialNumber, d->DeviceUID);
    EXPECT_EQ(d->NodeID, 0);
  }
}

TEST(T8Driver, LeftHandUsesItsIdentifiersAndUnsupportedOps) {
  T8Rig r("left");
  ASSERT_OK(r.drv->ReadState(Ctx(), driver::StateKind::kPosition));
  EXPECT_EQ(r.ch.Sent().at(0).ID, 0x002u);
  for (auto err : {r.drv->Enable(Ctx()), r.drv->Disable(Ctx()), r.drv->Home(Ctx()), r.drv->ClearErrors(Ctx())}) {
    EXPECT_TRUE(base::Is(err, driver::ErrUnsupported));
  }
}

TEST(Registry, BuildsTheCANFDDrivers) {
  hands::RegisterBuilders();
  sim::fd::Channel ch;
  auto bus = ch.Open().value();
  auto session = canfd::SharedSession(bus);
  auto r7 = fdtest::Descriptor("R7");
  for (int node : {0, 32}) {
    auto d = handreg::Build(r7, nullptr, session, "right", static_cast<uint8_t>(node), nullptr);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), base::Sprintf("R7 NodeID=%d 超出 1~31", node));
  }
  for (int node : {1, 31}) EXPECT_OK(handreg::Build(r7, nullptr, session, "right", node, nullptr));

  struct Side {
    std::string side;
    int dev;
  } sides[] = {{"left", 2}, {"Left", 1}, {"right", 1}, {"unknown", 1}};
  for (const auto& s : sides) {
    auto d = handreg::Build(fdtest::Descriptor("T6"), nullptr, session, s.side, 0, nullptr);
    ASSERT_OK(d);
    auto* t6 = dynamic_cast<hands::t6::Driver*>(d->get());
    ASSERT_NE(t6, nullptr);
    EXPECT_EQ(t6->client().DeviceID(), s.dev) << s.side;
  }
  auto t8 = handreg::Build(fdtest::Descriptor("T8"), nullptr, session, "left", 0, nullptr);
  ASSERT_OK(t8);
  auto* drv = dynamic_cast<hands::t8::Driver*>(t8->get());
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(drv->client().String(), "HOP client request=0x002 response=0x402");
  EXPECT_TRUE((*t8)->WritesState());
  bus->Close().Ignore();
}

}  // namespace
