// The generic driver and the identity queries against a scripted transport:
// time-outs, lengths, foreign frames, ordering and what reaches the bus.
#include <gtest/gtest.h>

#include <thread>

#include "config/descriptors.h"
#include "driver/c0.h"
#include "driver/generic_can.h"
#include "driver/scripted_transport.h"
#include "testutil/status.h"

namespace driver {
namespace {

using drivertest::EmitLog;
using drivertest::F;
using drivertest::MillisSince;
using drivertest::Reply;
using drivertest::ScriptedTransport;
using namespace std::chrono_literals;

DescriptorPtr Catalogue(const std::string& m) {
  static auto reg = config::LoadRegistry();
  EXPECT_OK(reg);
  auto d = (*reg)->Get(m);
  EXPECT_TRUE(d) << m;
  return d;
}

struct Rig {
  std::shared_ptr<ScriptedTransport> bus = std::make_shared<ScriptedTransport>();
  EmitLog log;
  std::shared_ptr<GenericCANDriver> drv;

  explicit Rig(DescriptorPtr d, const std::string& side = "right") {
    auto r = NewGenericCAN(std::move(d), bus, side, log.Emitter());
    EXPECT_OK(r);
    drv = *r;
  }
};

TEST(NewGenericCAN, RefusesWhatCannotBeDriven) {
  auto d = std::make_shared<model::Descriptor>();
  d->model = "X1";
  auto bus = std::make_shared<ScriptedTransport>();
  auto r = NewGenericCAN(d, bus, "left", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "X1: 缺少 CAN 规格");
  d->can = model::CANSpec{.idLeft = "0xZZ", .idRight = "0x27"};
  r = NewGenericCAN(d, bus, "LEFT", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("X1: 解析 CAN ID: ", 0), 0u) << r.error().Text();
  r = NewGenericCAN(d, bus, "right", nullptr);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->CANID(), 0x27u);
  EXPECT_TRUE(bus->Sent().empty());
  EXPECT_FALSE(NewGenericCAN(d, nullptr, "right", nullptr).ok());
}

TEST(SetJoints, EmptyModeSendsEveryNonSpeedFrameInOrderWithItsBytes) {
  Rig rig(Catalogue("R5"), "left");
  std::vector<double> v(16);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) / 15.0;
  v[0] = 1.2;
  v[1] = -0.3;
  v[2] = 0.5;
  ASSERT_OK(rig.drv->SetJoints(nullptr, "", v));
  auto sent = rig.bus->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Data, (std::vector<uint8_t>{1, 255, 0, 0, 0, 0}));  // roll: thumb_roll only
  EXPECT_EQ(sent[1].Data[0], 2);
  EXPECT_EQ(sent[1].Data[1], 0);    // thumb_yaw -0.3
  EXPECT_EQ(sent[1].Data[2], 128);  // index_yaw 0.5
  EXPECT_EQ(sent[2].Data[0], 3);
  EXPECT_EQ(sent[3].Data[0], 6);
  EXPECT_EQ(sent[3].Data[5], 255);  // pinky_tip = 15/15
  for (const auto& f : sent) EXPECT_EQ(f.ID, 0x28u);
  EXPECT_EQ(rig.log.Count("TX"), 4u);
}

TEST(SetJoints, ModeFramesOnlyAndDefaultsForJointsOutsideTheMode) {
  auto d = std::make_shared<model::Descriptor>(*Catalogue("R5"));
  // A "pair" mode whose frame also carries a joint that the mode leaves out.
  d->controlModes.push_back(model::ControlMode{"pair", "pair", {"index_yaw", "middle_yaw"}});
  d->can->frames.push_back(model::FrameSpec{"pair", 9, 4, {{"index_yaw", 0}, {"middle_yaw", 1}, {"thumb_roll", 2}}});
  Rig rig(d);
  ASSERT_OK(rig.drv->SetJoints(nullptr, "pair", {0, 1}));
  auto sent = rig.bus->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Data, (std::vector<uint8_t>{9, 0, 255, 128}));  // thumb_roll default 128

  Rig r5(Catalogue("R5"));
  ASSERT_OK(r5.drv->SetJoints(nullptr, "yaw", {0, 0.25, 0.5, 0.75, 1}));
  sent = r5.bus->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Data, (std::vector<uint8_t>{2, 0, 64, 128, 191, 255}));
}

TEST(SetJoints, WrongCountOrUnknownModeFailsBeforeSending) {
  Rig rig(Catalogue("R2"));
  auto err = rig.drv->SetJoints(nullptr, "", {0, 0, 0, 0, 0});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "R2 模式 \"\" 需要 6 个关节值,收到 5");
  // A caller's mistake, so the API answers it as a bad request.
  EXPECT_TRUE(base::Is(err, driver::ErrInvalidArgument));
  Rig r5(Catalogue("R5"));
  err = r5.drv->SetJoints(nullptr, "yaw", {0});
  EXPECT_EQ(err.Text(), "R5 模式 \"yaw\" 需要 5 个关节值,收到 1");
  // An unknown mode takes all joints, and then finds no frame of that mode.
  err = r5.drv->SetJoints(nullptr, "fist", std::vector<double>(16, 0));
  EXPECT_EQ(err.Text(), "R5 未定义模式 \"fist\" 的控制帧");
  EXPECT_TRUE(rig.bus->Sent().empty());
  EXPECT_TRUE(r5.bus->Sent().empty());
}

TEST(SetJoints, WaitsTheInterFrameDelayAndStopsOnCancel) {
  Rig rig(Catalogue("R3"));  // two position frames, 5 ms apart
  ASSERT_OK(rig.drv->SetJoints(nullptr, "", std::vector<double>(10, 0.5)));
  auto at = rig.bus->SentAt();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 5ms);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(1ms);
    c();
  });
  Rig slow(Catalogue("R3"));
  auto d = std::make_shared<model::Descriptor>(*Catalogue("R3"));
  d->can->interFrameDelayMs = 2000;
  Rig paced(d);
  auto start = base::Clock::now();
  auto err = paced.drv->SetJoints(ctx, "", std::vector<double>(10, 0.5));
  t.join();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "R3: 等待 CAN 帧间隔: context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_LT(MillisSince(start), 1000);
  EXPECT_EQ(paced.bus->Sent().size(), 1u);  // the first frame stays sent
}

TEST(SetJoints, SendFailureNamesTheFrame) {
  Rig rig(Catalogue("R2"));
  rig.bus->FailSends(base::Error::New("can: bus off"));
  auto err = rig.drv->SetJoints(nullptr, "", std::vector<double>(6, 0));
  EXPECT_EQ(err.Text(), "R2: 发送 CAN 帧(cmd=1): can: bus off");
  EXPECT_EQ(rig.log.Count("TX"), 0u);  // only frames actually sent are reported
}

TEST(SetSpeed, OneValueForAllOrOnePerChannel) {
  Rig rig(Catalogue("R5"));
  ASSERT_OK(rig.drv->SetSpeed(nullptr, {0.5}));
  auto sent = rig.bus->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Data, (std::vector<uint8_t>{129, 128, 128, 128, 128, 128}));
  auto err = rig.drv->SetSpeed(nullptr, {0.1, 0.2});
  EXPECT_EQ(err.Text(), "R5 速度需要 1 或 5 个值,收到 2");
  EXPECT_TRUE(base::Is(err, driver::ErrInvalidArgument));
  EXPECT_EQ(rig.drv->SetSpeed(nullptr, {}).Text(), "速度值为空");

  Rig r3(Catalogue("R3"));  // two speed frames, channels counted across both
  std::vector<double> v(10);
  for (size_t i = 0; i < 10; ++i) v[i] = static_cast<double>(i + 1) / 10.0;
  ASSERT_OK(r3.drv->SetSpeed(nullptr, v));
  sent = r3.bus->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Data, (std::vector<uint8_t>{5, 26, 51, 77, 102, 128}));
  EXPECT_EQ(sent[1].Data, (std::vector<uint8_t>{6, 153, 179, 204, 230, 255}));
  EXPECT_GE(r3.bus->SentAt()[1] - r3.bus->SentAt()[0], 5ms);

  auto d = std::make_shared<model::Descriptor>(*Catalogue("R2"));
  d->can->frames.erase(d->can->frames.begin() + 1);  // no speed frame left
  Rig none(d);
  EXPECT_TRUE(base::Is(none.drv->SetSpeed(nullptr, {0.5}), ErrUnsupported));
}

TEST(ReadPosition, TimesOutAfter200ms) {
  Rig rig(Catalogue("R2"));
  auto start = base::Clock::now();
  auto r = rig.drv->ReadState(nullptr, driver::StateKind::kPosition);
  double ms = MillisSince(start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "R2: 位置查询(cmd=1): 等待应答: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_GE(ms, 195);
  EXPECT_LT(ms, 1000);
  ASSERT_EQ(rig.bus->Sent().size(), 1u);
  EXPECT_EQ(rig.bus->Sent()[0].Data, (std::vector<uint8_t>{1}));
}

TEST(ReadPosition, DrainsFirstThenSkipsForeignFramesAndKeepsDefaultsForShortEchoes) {
  Rig rig(Catalogue("R3"));
  rig.bus->Preload(F(0x27, {1, 9, 9, 9, 9, 9, 9}));  // stale: must not be taken as the answer
  rig.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    if (f.Data == std::vector<uint8_t>{1}) {
      return {{0ms, F(0x155, {0xEE})}, {1ms, F(0x27, {})}, {2ms, F(0x27, {1, 0, 51, 102, 153, 204, 255})}};
    }
    if (f.Data == std::vector<uint8_t>{4}) return {{1ms, F(0x27, {4, 64, 128})}};  // two of four joints
    return {};
  });
  auto r = rig.drv->ReadState(nullptr, driver::StateKind::kPosition);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 10u);
  const double want[] = {0, 0.2, 0.4, 0.6, 0.8, 1, 64 / 255.0, 128 / 255.0, 0, 0};
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR((*r)[i], want[i], 1e-9) << i;  // R3 swing defaults are 0
  // Three frames heard for the first query, one for the second; the drained one is not reported.
  EXPECT_EQ(rig.log.Count("RX"), 4u);
  EXPECT_EQ(rig.log.Count("TX"), 2u);
}

TEST(ForeignHand, AnswersUnderAnotherIdentifierAreLoggedButNeverTaken) {
  // A left hand (0x28) on the same bus answers the same codes first; the
  // right hand's driver must wait for 0x27. Extended frames with the same
  // number are not the hand either.
  Rig rig(Catalogue("R2"));
  rig.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    const uint8_t code = f.Data[0];
    canio::Frame ext = F(0x27, {code, 9, 9, 9, 9, 9, 9});
    ext.Flags |= canio::FlagExtended;
    if (code == 1)
      return {{0ms, F(0x28, {1, 9, 9, 9, 9, 9, 9})}, {1ms, ext}, {2ms, F(0x27, {1, 51, 51, 51, 51, 51, 51})}};
    if (code == 51) return {{0ms, F(0x28, {51, 7, 7, 7, 7, 7, 7})}, {2ms, F(0x27, {51, 30, 31, 32, 33, 34, 35})}};
    if (code == 0xC0) return {{0ms, F(0x28, {0xC0, 0, 'L', 'E', 'F', 'T'})}, {2ms, F(0x27, {0xC0, 0, 'R', 'I'})}};
    if (code == 0x64) return {{0ms, F(0x28, {0x64, 1, 1, 1, 1, 1, 1, 1})}, {2ms, F(0x27, {0x64, 2, 2, 2, 2, 2, 2, 2})}};
    return {};
  });
  auto pos = rig.drv->ReadState(nullptr, driver::StateKind::kPosition);
  ASSERT_OK(pos);
  EXPECT_NEAR((*pos)[0], 0.2, 1e-9);
  EXPECT_EQ(rig.log.Count("RX"), 3u);  // the foreign frames still reach the CAN log

  auto cmd = rig.drv->ExecuteCANCommand(nullptr, "temperature", "read", {});
  ASSERT_OK(cmd);
  ASSERT_EQ(cmd->Frames->size(), 1u);
  EXPECT_EQ((*cmd->Frames)[0].ID, 0x27u);
  EXPECT_EQ((*cmd->Frames)[0].Data[1], 30);

  auto text = QueryDeviceString(nullptr, *rig.bus, 0x27, nullptr);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "RI");
  auto id64 = QueryDeviceIdentity64(nullptr, *rig.bus, 0x27, nullptr);
  ASSERT_OK(id64);
  EXPECT_EQ((*id64)[1], 2);
}

TEST(ReadState, DeclaredKindsUseTheirCommandsAndCheckCounts) {
  Rig rig(Catalogue("R3"));
  rig.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    if (f.Data[0] == 51) return {{0ms, F(0x27, {51, 30, 31, 32, 33, 34})}};
    if (f.Data[0] == 52) return {{0ms, F(0x27, {52, 35, 36, 37, 38, 39})}};
    if (f.Data[0] == 32) return {{0ms, F(0x27, {32, 1, 2, 3, 4})}};  // one byte short
    return {};
  });
  auto r = rig.drv->ReadState(nullptr, driver::StateKind::kTemperature);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<double>{30, 31, 32, 33, 34, 35, 36, 37, 38, 39}));
  r = rig.drv->ReadState(nullptr, driver::StateKind::kNormalForce);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "R3: 功能码 0x20 应答 DLC=5,期望 6");
  r = rig.drv->ReadState(nullptr, driver::StateKind::kVoltage);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupported));

  auto d = std::make_shared<model::Descriptor>(*Catalogue("R2"));
  d->can->reads.push_back(model::CANReadSpec{.kind = "voltage", .len = 2, .commands = {"clear-errors"}});
  d->can->reads.push_back(model::CANReadSpec{.kind = "proximity", .len = 9, .commands = {"temperature"}});
  Rig bad(d);
  bad.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    if (f.Data[0] == 51) return {{0ms, F(0x27, {51, 1, 2, 3, 4, 5, 6})}};
    return {};
  });
  r = bad.drv->ReadState(nullptr, driver::StateKind::kVoltage);
  EXPECT_EQ(r.error().Text(), "R2: 状态 voltage 引用了无效功能码 \"clear-errors\"");
  r = bad.drv->ReadState(nullptr, driver::StateKind::kProximity);
  EXPECT_EQ(r.error().Text(), "R2: 状态 proximity 返回 6 项,期望 9");
}

TEST(Commands, WrongLengthMultiCollectionAndUnknownIDs) {
  Rig rig(Catalogue("R2"));
  rig.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    if (f.Data[0] == 51) return {{0ms, F(0x27, {51, 1, 2, 3, 4, 5})}};
    if (f.Data[0] == 192) return {{0ms, F(0x27, {192, 1, 'C', 'D'})}, {5ms, F(0x27, {192, 0, ' ', 'A', 'B'})}};
    return {};
  });
  auto r = rig.drv->ExecuteCANCommand(nullptr, "temperature", "read", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "R2: 功能码 0x33 应答 DLC=6,期望 7");

  // Multi without a frame count: collects for the whole limit, then succeeds.
  auto start = base::Clock::now();
  r = rig.drv->ExecuteCANCommand(nullptr, "device-uid", "read", {});
  ASSERT_OK(r);
  EXPECT_GE(MillisSince(start), 145);
  ASSERT_TRUE(r->Frames);
  EXPECT_EQ(r->Frames->size(), 2u);
  EXPECT_EQ(r->Text, "ABCD");

  rig.bus->SetScript(nullptr);
  r = rig.drv->ExecuteCANCommand(nullptr, "device-uid", "read", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "R2: 等待功能码 0xC0 应答: context deadline exceeded");

  r = rig.drv->ExecuteCANCommand(nullptr, "nope", "read", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupported));
  EXPECT_EQ(r.error().Text(), "该型号不支持此操作: R2 未定义功能码 \"nope\"");

  // No reply section: returns at once with an empty list.
  r = rig.drv->ExecuteCANCommand(nullptr, "clear-errors", "write", {});
  ASSERT_OK(r);
  ASSERT_TRUE(r->Frames);
  EXPECT_TRUE(r->Frames->empty());
  EXPECT_EQ(rig.bus->Sent().back().Data, (std::vector<uint8_t>{131, 1, 1, 1, 1, 1, 1}));

  // A validation failure sends nothing.
  size_t before = rig.bus->Sent().size();
  r = rig.drv->ExecuteCANCommand(nullptr, "clear-errors", "write", {2, 0, 0, 0, 0, 0});
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArgument));
  EXPECT_EQ(rig.bus->Sent().size(), before);
}

TEST(Commands, CallerContextEndingFailsEvenAMultiCollection) {
  Rig rig(Catalogue("R2"));
  rig.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> { return {{0ms, F(0x27, {192, 0, 'A'})}}; });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40ms);
  auto r = rig.drv->ExecuteCANCommand(ctx, "device-uid", "read", {});
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
}

TEST(Tactile, CoordinateAndSequencePlacementAndNames) {
  Rig rig(Catalogue("T2"));  // 10 x 4, coordinate
  rig.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    if (f.Data != std::vector<uint8_t>{177, 164}) return {};
    return {{0ms, F(0x27, {177, 0x21, 1, 2, 3, 4})},   // row 2, col 1
            {0ms, F(0x27, {177, 0xF0, 5, 6, 7, 8})}};  // row 15: out of range, goes by arrival (1 * 4)
  });
  auto t = rig.drv->ReadTactile(nullptr, 0);
  ASSERT_OK(t);
  EXPECT_EQ(t->Name, "大拇指");
  EXPECT_EQ(t->Rows, 10);
  EXPECT_EQ(t->Cols, 4);
  EXPECT_TRUE(t->Online);
  ASSERT_TRUE(t->Data);
  ASSERT_EQ(t->Data->size(), 40u);
  std::vector<int64_t> want(40, 0);
  want[9] = 1, want[10] = 2, want[11] = 3, want[12] = 4;
  want[4] = 5, want[5] = 6, want[6] = 7, want[7] = 8;
  EXPECT_EQ(*t->Data, want);

  Rig r5(Catalogue("R5"));  // 12 x 6, sequence
  r5.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    if (f.Data[0] != 181) return {};
    return {{0ms, F(0x27, {181, 11, 1, 2, 3, 4, 5, 6})}, {0ms, F(0x27, {181, 12, 7, 7, 7, 7, 7, 7})}};
  });
  t = r5.drv->ReadTactile(nullptr, 4);
  ASSERT_OK(t);
  EXPECT_EQ(t->Name, "小拇指");
  EXPECT_EQ((*t->Data)[66], 1);
  EXPECT_EQ((*t->Data)[71], 6);  // segment 12 would start past the end: dropped
  EXPECT_EQ(std::count((*t->Data).begin(), (*t->Data).end(), 7), 0);

  EXPECT_TRUE(base::Is(rig.drv->ReadTactile(nullptr, 5).error(), ErrUnsupported));
  EXPECT_TRUE(base::Is(rig.drv->ReadTactile(nullptr, -1).error(), ErrUnsupported));

  auto d = std::make_shared<model::Descriptor>(*Catalogue("T2"));
  for (int i = 0; i < 3; ++i) d->can->tactile->commands.push_back("touch-thumb");
  Rig eight(d);
  eight.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    return {{0ms, F(0x27, {177, 0, 1, 1, 1, 1})}};
  });
  t = eight.drv->ReadTactile(nullptr, 7);
  ASSERT_OK(t);
  EXPECT_EQ(t->Name, "手指 8");
  EXPECT_EQ(t->Finger, 7);
}

TEST(DeviceInfo, NeverFailsAndFallsBackToThe64Identity) {
  Rig silent(Catalogue("T3"), "left");
  auto info = silent.drv->DeviceInfo(nullptr);
  ASSERT_OK(info);
  EXPECT_EQ(*info, (driver::DeviceInfo{.Model = "T3", .HandSide = "left", .Protocol = "CAN"}));

  Rig legacy(Catalogue("T4"));
  legacy.bus->SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    if (f.Data == std::vector<uint8_t>{0x64}) return {{0ms, F(0x27, {0x64, 7, 0, 0xAB, 'R', 0, 0, 1})}};
    if (f.Data == std::vector<uint8_t>{194}) return {{0ms, F(0x27, {194, 2, 0, 7})}};
    return {};
  });
  info = legacy.drv->DeviceInfo(nullptr);
  ASSERT_OK(info);
  EXPECT_EQ(info->DeviceUID, "640700AB52000001");
  EXPECT_EQ(info->SoftwareVersion, "V2.0.7");
  EXPECT_EQ(info->SerialNumber, "");
}

TEST(QueryDeviceString, SegmentsOrderedFirstCopyKeptWholeWindow) {
  ScriptedTransport bus;
  EmitLog log;
  bus.Preload(F(0x27, {0xC0, 0, 'O', 'L', 'D'}));
  bus.SetScript([](const canio::Frame& f) -> std::vector<Reply> {
    return {{0ms, F(0x27, {0xC0, 2, 'E', 'F'})}, {1ms, F(0x27, {0xC0, 0, ' ', 'A', 'B'})}, {2ms, F(0x99, {0x11, 0x22})},
            {3ms, F(0x27, {0xC0, 1, 'C', 'D'})}, {4ms, F(0x27, {0xC0, 0, 'X', 'X'})},      {5ms, F(0x27, {0xC0})}};
  });
  auto start = base::Clock::now();
  auto s = QueryDeviceString(nullptr, bus, 0x27, log.Emitter());
  double ms = MillisSince(start);
  ASSERT_OK(s);
  EXPECT_EQ(*s, " ABCDEF");  // untrimmed: callers trim
  EXPECT_GE(ms, 148);        // the window is not cut short
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(log.Count("RX"), 6u);
  EXPECT_EQ(log.Count("TX"), 1u);
  ASSERT_EQ(bus.Sent().size(), 1u);
  EXPECT_EQ(bus.Sent()[0].Data, (std::vector<uint8_t>{0xC0}));
}

TEST(QueryDeviceString, Failures) {
  ScriptedTransport bus;
  auto s = QueryDeviceString(nullptr, bus, 0x27, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "未收到 C0 应答");
  s = QueryDeviceString(nullptr, bus, 0x800, nullptr);
  EXPECT_EQ(s.error().Text(), "can: CAN ID out of range");
  bus.FailSends(base::Error::New("can: bus off"));
  s = QueryDeviceString(nullptr, bus, 0x27, nullptr);
  EXPECT_EQ(s.error().Text(), "发送 C0 查询: can: bus off");
  auto id = QueryDeviceIdentity64(nullptr, bus, 0x27, nullptr);
  EXPECT_EQ(id.error().Text(), "发送 64 查询: can: bus off");
}

TEST(QueryDeviceIdentity64, EightBytesOnlyElseTimesOut) {
  ScriptedTransport bus;
  bus.SetScript([](const canio::Frame&) -> std::vector<Reply> {
    return {{0ms, F(0x28, {0x64, 10, 7, 0, 'L', 0, 0})}, {1ms, F(0x28, {0x65, 1, 2, 3, 4, 5, 6, 7})}};
  });
  auto start = base::Clock::now();
  auto id = QueryDeviceIdentity64(nullptr, bus, 0x28, nullptr);
  double ms = MillisSince(start);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text(), "未收到 64 应答: context deadline exceeded");
  EXPECT_GE(ms, 148);
  EXPECT_LT(ms, 1000);

  bus.SetScript([](const canio::Frame&) -> std::vector<Reply> {
    return {{0ms, F(0x28, {0x64, 10, 7})}, {1ms, F(0x28, {0x64, 10, 7, 0, 'L', 0, 0, 9})}};
  });
  id = QueryDeviceIdentity64(nullptr, bus, 0x28, nullptr);
  ASSERT_OK(id);
  EXPECT_EQ(*id, (std::array<uint8_t, 8>{0x64, 10, 7, 0, 'L', 0, 0, 9}));
}

TEST(GenericDriver, FixedAnswers) {
  Rig rig(Catalogue("T2"));
  EXPECT_EQ(rig.drv->Model(), "T2");
  EXPECT_TRUE(base::Is(rig.drv->Enable(nullptr), ErrUnsupported));
  EXPECT_TRUE(base::Is(rig.drv->Disable(nullptr), ErrUnsupported));
  EXPECT_TRUE(base::Is(rig.drv->Home(nullptr), ErrUnsupported));
  auto err = rig.drv->ClearErrors(nullptr);
  EXPECT_TRUE(base::Is(err, ErrUnsupported));
  EXPECT_EQ(err.Text(), "该型号不支持此操作: T2 未定义功能码 \"clear-errors\"");
  EXPECT_OK(rig.drv->Close());
  EXPECT_TRUE(rig.bus->Sent().empty());
}

}  // namespace
}  // namespace driver
