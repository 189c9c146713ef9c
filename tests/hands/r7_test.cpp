#include "hands/r7/r7.h"

#include <gtest/gtest.h>

#include "hands/fd_test_util.h"
#include "sim/fd_channel.h"
#include "testutil/status.h"

namespace {

using fdtest::Ctx;
using fdtest::FD;
namespace r7 = hands::r7;

std::vector<uint8_t> Bytes(std::initializer_list<int> l) { return std::vector<uint8_t>(l.begin(), l.end()); }

TEST(R7Wire, Identifiers) {
  struct Case {
    bool write;
    uint8_t cmd, sub, dst, src;
    uint32_t id, resp;
  } cases[] = {
      {true, 1, 1, 3, 0, 0x02202300, 0x02202018},    // position write to node 3
      {false, 3, 2, 5, 0, 0x00604500, 0x00604028},   // device information of node 5
      {false, 2, 1, 3, 0, 0x00402300, 0x00402018},   // tactile finger 0 of node 3
      {false, 5, 1, 31, 2, 0x00A03F10, 0x00A022F8},  // node ids swap places
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(r7::BuildCANID(c.write, c.cmd, c.sub, c.dst, c.src), c.id);
    EXPECT_EQ(r7::ResponseCANID(c.id), c.resp);
  }
}

TEST(R7Wire, MatchResponse) {
  const uint32_t write = r7::BuildCANID(true, 1, 7, 3, 0);
  const uint32_t read = r7::BuildCANID(false, 5, 1, 3, 0);
  struct Case {
    const char* name;
    uint32_t req, got;
    std::vector<uint8_t> data;
    bool match;
  } cases[] = {
      {"ack", write, r7::ResponseCANID(write), Bytes({0, 0, 0}), true},
      {"ack with status", write, r7::ResponseCANID(write), Bytes({0, 0, 0x22}), true},
      {"echo of two bytes", write, write, Bytes({0, 0}), false},
      {"echo with high byte 2", write, r7::ResponseCANID(write), Bytes({0, 0, 241}), false},
      {"one byte", read, r7::ResponseCANID(read), Bytes({1}), false},
      {"under the request id", read, read, Bytes({2, 0, 0, 1, 2}), true},
      {"low bits ignored", read, r7::ResponseCANID(read) | 5, Bytes({2, 0, 0, 1, 2}), true},
      {"other node", read, r7::ResponseCANID(r7::BuildCANID(false, 5, 1, 4, 0)), Bytes({2, 0, 0, 1, 2}), false},
      {"other sub-command", read, r7::ResponseCANID(r7::BuildCANID(false, 5, 2, 3, 0)), Bytes({2, 0, 0, 1, 2}), false},
      // A device refusing a read answers with length 0 and its status.
      {"read answer with zero length", read, r7::ResponseCANID(read), Bytes({0, 0, 0x12}), true},
      {"empty read answer", read, r7::ResponseCANID(read), Bytes({0, 0, 0}), true},
      {"read answer of two bytes", read, r7::ResponseCANID(read), Bytes({2, 0}), false},
      {"write answer that looks like a read", write, r7::ResponseCANID(write), Bytes({1, 0, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r7::MatchResponse(c.req, c.got, c.data), c.match);
  }
}

TEST(R7Wire, StatusAndDecoding) {
  EXPECT_OK(r7::StatusError(0));
  EXPECT_EQ(r7::StatusError(0x22).Text(), "设备返回: 电机未使能");
  EXPECT_EQ(r7::StatusString(0x99), "未知状态码 0x99");
  EXPECT_EQ(r7::DecodeDeviceInfo(Bytes({1, 2})).error().Text(), "DeviceInFo 长度=2，期望 18");
  auto d = Bytes({19, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 32, 1, 0, 0});
  EXPECT_EQ(r7::DecodeDeviceInfo(d).error().Text(), "DeviceInFo NodeID=32 超出 1~31");
  d[14] = 7;
  auto ok = r7::DecodeDeviceInfo(d);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->SerialNumber, 256u);
  EXPECT_EQ(ok->HandSide(), "right");
  EXPECT_EQ(r7::TactileSubCommand(5).error().Text(), "无效手指索引: 5");
}

// ---- scripted transport ----

struct Scripted {
  std::shared_ptr<fdtest::ScriptTransport> t;
  r7::ClientPtr c;
  explicit Scripted(fdtest::ScriptTransport::Script s) {
    t = std::make_shared<fdtest::ScriptTransport>(std::move(s));
    c = r7::NewClientSession(canfd::NewSession(t), 3, 0, std::chrono::milliseconds(60), nullptr, nullptr);
  }
};

TEST(R7Client, EnableAnswers) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> answers;
    std::string text;  // "" for success
  } cases[] = {
      {"echo then ack", {Bytes({0, 0}), Bytes({0, 0, 0})}, ""},
      {"refused", {Bytes({0, 0, 0x22})}, "设备返回: 电机未使能"},
      {"echo only", {Bytes({0, 0})}, "等待应答: 超时 期望=0x0220E018 最近RX=0x0220E018 共收1帧"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s([&](const canio::Frame& f) {
      std::vector<canio::Frame> out;
      for (const auto& a : c.answers) out.push_back(FD(r7::ResponseCANID(f.ID), a, true));
      return out;
    });
    EXPECT_EQ(s.c->Enable(Ctx()).Text(), c.text);
    auto sent = s.t->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ID, 0x0220E300u);
    EXPECT_EQ(sent[0].Data, Bytes({0, 0}));
    EXPECT_TRUE(sent[0].Has(canio::FlagExtended | canio::FlagFD));
    EXPECT_FALSE(sent[0].Has(canio::FlagBRS));
  }
}

TEST(R7Client, ReadAnswers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    std::string text;
  } cases[] = {
      {"incomplete", Bytes({5, 0, 0, 1, 2}), "读应答数据不完整: 期望 5，实际 2"},
      {"status", Bytes({1, 0, 0x30, 0}), "设备返回: 读取电机数据异常"},
      {"too few joints", Bytes({2, 0, 0, 1, 2}), "关节数据不足: 2 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(
        [&](const canio::Frame& f) { return std::vector<canio::Frame>{FD(r7::ResponseCANID(f.ID), c.answer, true)}; });
    auto r = s.c->GetPositions(Ctx());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.text);
  }
  Scripted empty([](const canio::Frame& f) {
    return std::vector<canio::Frame>{FD(r7::ResponseCANID(f.ID), Bytes({1, 0, 0}), true)};
  });
  EXPECT_EQ(empty.c->ReadNodeID(Ctx()).error().Text(), "读应答数据不完整: 期望 1，实际 0");

  // Error answers of length 0 are reported as the device sent them, not as
  // a time-out; an empty successful answer is empty data.
  struct ZeroCase {
    std::vector<uint8_t> answer;
    std::string text;
  } zero[] = {
      {Bytes({0, 0, 0x12}), "设备返回: 不支持的命令码"},
      {Bytes({0, 0, 0x13}), "设备返回: 无效子命令"},
      {Bytes({0, 0, 0}), "NodeID 数据为空"},
  };
  for (const auto& c : zero) {
    Scripted s(
        [&](const canio::Frame& f) { return std::vector<canio::Frame>{FD(r7::ResponseCANID(f.ID), c.answer, true)}; });
    EXPECT_EQ(s.c->ReadNodeID(Ctx()).error().Text(), c.text);
  }
}

TEST(R7Client, TimeoutCountsForeignFrames) {
  Scripted s([](const canio::Frame&) {
    return std::vector<canio::Frame>{FD(0x100, Bytes({1, 0, 0, 1}), true), FD(0x200, Bytes({1, 0, 0, 1}), true)};
  });
  auto r = s.c->GetDeviceInfo(Ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "等待应答: 超时 期望=0x00604018 最近RX=0x00000200 共收2帧");
}

TEST(R7Client, DoneContextEndsTheWait) {
  Scripted s([](const canio::Frame&) { return std::vector<canio::Frame>{}; });
  auto ctx = Ctx(std::chrono::milliseconds(20));
  auto r = s.c->GetSpeeds(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
}

TEST(R7Client, TactileSegments) {
  auto seg = [](uint8_t len, uint8_t ctl, uint8_t fill, size_t size) {
    std::vector<uint8_t> d(size, fill);
    d[0] = len;
    d[1] = ctl;
    d[2] = 0;
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> segs;
    std::string text;
    uint8_t firstByte;
  } cases[] = {
      {"duplicate first", {seg(61, 0x10, 1, 64), seg(61, 0x10, 9, 64), seg(11, 0x11, 2, 16)}, "", 1},
      {"second first", {seg(11, 0x11, 2, 16), seg(61, 0x10, 4, 64)}, "", 4},
      {"short second", {seg(61, 0x10, 1, 64), seg(11, 0x11, 2, 12)}, "触觉第2帧: 帧过短: 12 字节", 0},
      {"wrong length", {seg(60, 0x10, 1, 64), seg(11, 0x11, 2, 16)}, "触觉第1帧: 段长度=60，期望 61", 0},
      {"missing second",
       {seg(61, 0x10, 1, 64)},
       "触觉读超时: 已收第1帧=true 第2帧=false（期望 ID=0x00404018 事务 0x10/0x11）",
       0},
      {"missing first",
       {seg(11, 0x11, 2, 16)},
       "触觉读超时: 已收第1帧=false 第2帧=true（期望 ID=0x00404018 事务 0x10/0x11）",
       0},
      {"nothing", {}, "等待触觉应答超时 0x00404018", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s([&](const canio::Frame& f) {
      std::vector<canio::Frame> out{FD(0x1FFFFFFF, seg(61, 0x10, 7, 64), true),  // another identifier: skipped
                                    FD(r7::ResponseCANID(f.ID), Bytes({1, 0x12}), true)};  // no segment: skipped
      for (const auto& d : c.segs) out.push_back(FD(r7::ResponseCANID(f.ID), d, true));
      return out;
    });
    auto r = s.c->GetTactile(Ctx(), 1);
    if (c.text.empty()) {
      ASSERT_OK(r);
      ASSERT_EQ(r->size(), 72u);
      EXPECT_EQ((*r)[0], c.firstByte);
      EXPECT_EQ((*r)[71], 2);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

// ---- against the simulated hand ----

struct R7Rig {
  sim::fd::Channel ch;
  std::shared_ptr<sim::fd::R7Hand> hand;
  canio::BusPtr bus;
  std::shared_ptr<r7::Driver> drv;
  std::vector<std::string> log;
  explicit R7Rig(uint8_t node = 3) {
    hand = ch.AddR7(node, 0);
    bus = ch.Open().value();
    drv = r7::NewDriverSession(fdtest::Descriptor("R7"), canfd::SharedSession(bus), node,
                               [this](const std::string& dir, uint32_t id, bool ext, std::span<const uint8_t>) {
                                 log.push_back(dir + base::Sprintf(" %08X %t", id, ext));
                               });
  }
  ~R7Rig() { bus->Close().Ignore(); }
  // The 17 values of the last joint batch sent with a sub-command.
  std::vector<int> LastBatch(uint8_t sub) {
    std::vector<int> out;
    for (const auto& f : ch.Sent()) {
      if (f.ID != r7::BuildCANID(true, 1, sub, hand->Node(), 0)) continue;
      out.clear();
      EXPECT_EQ(f.Data.size(), 48u);
      for (int i = 0; i < 17; ++i) out.push_back(int16_t((f.Data[2 + 2 * i] << 8) | f.Data[3 + 2 * i]));
    }
    return out;
  }
};

TEST(R7Driver, AutoEnableOnceAndScaling) {
  R7Rig r;
  std::vector<double> v(17, 0.5);
  v[4] = 0.75;  // J5, -200..200
  v[11] = 1.3;  // J12, clamped
  v[12] = -1;   // J13, clamped
  ASSERT_OK(r.drv->SetJoints(Ctx(), "", v));
  EXPECT_TRUE(r.drv->Enabled());
  EXPECT_TRUE(r.hand->Enabled());
  auto batch = r.LastBatch(1);
  ASSERT_EQ(batch.size(), 17u);
  EXPECT_EQ(batch[0], 450);
  EXPECT_EQ(batch[4], 100);
  EXPECT_EQ(batch[11], 200);
  EXPECT_EQ(batch[12], -200);
  EXPECT_EQ(batch[13], 0);
  EXPECT_EQ(batch[16], 0);
  ASSERT_OK(r.drv->SetJoints(Ctx(), "", v));
  int enables = 0;
  for (const auto& f : r.ch.Sent()) enables += f.ID == r7::BuildCANID(true, 1, 7, 3, 0);
  EXPECT_EQ(enables, 1);
  EXPECT_EQ(r.log.front(), "TX 0220E300 true");
  EXPECT_EQ(r.log[1], "RX 0220E018 true");

  EXPECT_EQ(r.drv->SetJoints(Ctx(), "", std::vector<double>(16, 0)).Text(), "R7 需要 17 个关节值,收到 16");
  EXPECT_TRUE(base::Is(r.drv->SetJoints(Ctx(), "", std::vector<double>(16, 0)), driver::ErrInvalidArgument));
}

TEST(R7Driver, SpeedAndTorque) {
  R7Rig r;
  struct Case {
    const char* name;
    std::function<base::Error(const std::vector<double>&)> op;
    uint8_t sub;
    std::vector<double> in;
    int first, last;
  } cases[] = {
      {"speed 0", [&](auto& v) { return r.drv->SetSpeed(Ctx(), v); }, 3, {0}, 1, 1},
      {"speed 1", [&](auto& v) { return r.drv->SetSpeed(Ctx(), v); }, 3, {1}, 250, 250},
      {"torque per joint", [&](auto& v) { return r.drv->SetTorque(Ctx(), v); }, 2,
       [] {
         std::vector<double> v(17, 0.5);
         v[16] = 2;
         return v;
       }(),
       430, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(c.op(c.in));
    auto b = r.LastBatch(c.sub);
    ASSERT_EQ(b.size(), 17u);
    EXPECT_EQ(b[0], c.first);
    EXPECT_EQ(b[16], c.last);
  }
  EXPECT_EQ(r.hand->Speeds()[5], 250);
  EXPECT_EQ(r.drv->SetSpeed(Ctx(), {0.1, 0.2}).Text(), "R7 速度需要 1 或 17 个值,收到 2");
  EXPECT_EQ(r.drv->SetTorque(Ctx(), {}).Text(), "R7 力矩需要 1 或 17 个值,收到 0");
  EXPECT_TRUE(base::Is(r.drv->SetTorque(Ctx(), {}), driver::ErrInvalidArgument));
  EXPECT_OK(r.drv->SetTorque(Ctx(), std::vector<double>(17, 0.5)));
}

TEST(R7Driver, FailedAutoEnableKeepsFlagClear) {
  R7Rig r;
  sim::fd::Faults f;
  f.status = 0x22;
  r.hand->SetFaults(f);
  auto err = r.drv->SetJoints(Ctx(), "", std::vector<double>(17, 0.1));
  EXPECT_EQ(err.Text(), "R7 自动使能: 设备返回: 电机未使能");
  EXPECT_FALSE(r.drv->Enabled());
  EXPECT_TRUE(r.LastBatch(1).empty());
  r.hand->SetFaults({});
  ASSERT_OK(r.drv->Enable(Ctx()));
  EXPECT_TRUE(r.drv->Enabled());
  ASSERT_OK(r.drv->Disable(Ctx()));
  EXPECT_FALSE(r.drv->Enabled());
  EXPECT_FALSE(r.hand->Enabled());
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(r.drv->Enable(done), base::ErrCanceled));
}

TEST(R7Driver, StateMovesTowardsTargets) {
  R7Rig r;
  std::vector<double> v(17, 0.6);
  ASSERT_OK(r.drv->SetSpeed(Ctx(), {1}));
  ASSERT_OK(r.drv->SetJoints(Ctx(), "", v));
  auto early = r.drv->ReadState(Ctx(), driver::StateKind::kPosition);
  ASSERT_OK(early);
  EXPECT_LT((*early)[6], 0.6);  // J7 travels 960 units: not there at once
  EXPECT_TRUE(fdtest::Eventually([&] {
    auto p = r.drv->ReadState(Ctx(), driver::StateKind::kPosition);
    return p.ok() && std::abs((*p)[6] - 0.6) < 1e-3 && std::abs((*p)[16] - 0.6) < 1e-3;
  }));
  for (auto kind : {"speed", "current", "torque", "temperature"}) {
    SCOPED_TRACE(kind);
    auto s = r.drv->ReadState(Ctx(), driver::StateKindFromName(kind).value());
    ASSERT_OK(s);
    EXPECT_EQ(s->size(), 17u);
  }
  auto cur = r.drv->ReadState(Ctx(), driver::StateKind::kCurrent);
  EXPECT_DOUBLE_EQ(std::fmod((*cur)[0], 6.5), 0.0);
  EXPECT_GT((*cur)[0], 0);
  EXPECT_TRUE(base::Is(r.drv->ReadState(Ctx(), driver::StateKind::kNormalForce).error(), driver::ErrUnsupported));
  EXPECT_TRUE(base::Is(r.drv->Home(Ctx()), driver::ErrUnsupported));
  EXPECT_TRUE(base::Is(r.drv->ClearErrors(Ctx()), driver::ErrUnsupported));
}

TEST(R7Driver, DeviceInfoAndTactile) {
  R7Rig r(5);
  auto d = r.drv->DeviceInfo(Ctx());
  ASSERT_OK(d);
  EXPECT_EQ(d->Model, "R7");
  EXPECT_EQ(d->SerialNumber, "70012345");
  EXPECT_EQ(d->SoftwareVersion, "V1.4.2");
  EXPECT_EQ(d->HardwareVersion, "V2.0.1");
  EXPECT_EQ(d->ProtocolVersion, "V1.0.3");
  EXPECT_EQ(d->HandSide, "left");
  EXPECT_EQ(d->NodeID, 5);
  auto t = r.drv->ReadTactile(Ctx(), 4);
  ASSERT_OK(t);
  EXPECT_EQ(t->Rows, 12);
  EXPECT_EQ(t->Cols, 6);
  EXPECT_TRUE(t->Online);
  EXPECT_EQ(t->Data->size(), 72u);
  EXPECT_EQ(r.drv->ReadTactile(Ctx(), -1).error().Text(), "finger 应为 0~4");
  // The first of two first segments is the one used; the stale copy is all 0xFF.
  sim::fd::Faults f;
  f.tactileDuplicate = true;
  r.hand->SetFaults(f);
  auto dup = r.drv->ReadTactile(Ctx(), 0);
  ASSERT_OK(dup);
  EXPECT_NE((*dup->Data)[0], 0xFF);
}

TEST(R7Sim, IdentificationSweepFindsTheNode) {
  sim::fd::Channel ch;
  ch.AddR7(5, 1);
  auto bus = ch.Open().value();
  int found = 0;
  for (uint8_t node = 1; node <= 6 && !found; ++node) {
    auto c = r7::NewClient(bus, node, 0, std::chrono::milliseconds(50), nullptr, nullptr);
    auto info = c->GetDeviceInfo(Ctx());
    if (info.ok() && info->ProductID == r7::kProductID && info->NodeID == node) found = node;
  }
  EXPECT_EQ(found, 5);
  auto c = r7::NewClient(bus, 5, 0, std::chrono::milliseconds(50), nullptr, nullptr);
  auto id = c->ReadNodeID(Ctx());
  ASSERT_OK(id);
  EXPECT_EQ(*id, 5);
  bus->Close().Ignore();
}

TEST(R7Sim, SilentAndEchoingHands) {
  R7Rig r;
  sim::fd::Faults echo;
  echo.echo = true;
  echo.strayFrames = 2;
  r.hand->SetFaults(echo);
  EXPECT_OK(r.drv->Enable(Ctx()));
  auto pos = r.drv->ReadState(Ctx(), driver::StateKind::kPosition);
  EXPECT_OK(pos);
  sim::fd::Faults silent;
  silent.silent = true;
  r.hand->SetFaults(silent);
  auto c = r7::NewClient(r.bus, 3, 0, std::chrono::milliseconds(40), nullptr, nullptr);
  EXPECT_EQ(c->Disable(Ctx()).Text(), "等待应答: 超时 期望=0x02210018 最近RX=0x00000000 共收0帧");
}

}  // namespace
