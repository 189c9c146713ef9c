// The generic driver against simulated hands over the bus layer's in-memory
// channel: every operation of every classic model of the catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "config/descriptors.h"
#include "driver/c0.h"
#include "driver/generic_can.h"
#include "driver/scale.h"
#include "driver/scripted_transport.h"
#include "sim/hand.h"
#include "testutil/status.h"

namespace driver {
namespace {

using drivertest::EmitLog;
using drivertest::MillisSince;
using namespace std::chrono_literals;

const model::Registry& Reg() {
  static auto reg = config::LoadRegistry();
  return **reg;
}

struct Bench {
  sim::ChannelPtr channel = sim::Channel::New();
  sim::HandPtr hand;
  canio::BusPtr bus;
  EmitLog log;
  std::shared_ptr<GenericCANDriver> drv;

  Bench(const std::string& model, const std::string& side, sim::Options opts = {}) {
    opts.side = side;
    auto h = sim::NewHandForModel(Reg(), model, opts);
    EXPECT_OK(h);
    hand = *h;
    EXPECT_OK(channel->Attach(hand));
    auto b = channel->OpenBus();
    EXPECT_OK(b);
    bus = *b;
    auto d = NewGenericCAN(Reg().Get(model), bus, side, log.Emitter());
    EXPECT_OK(d);
    drv = *d;
  }
  ~Bench() {
    bus->Close().Ignore();
    channel->Close();
  }
};

// Polls the driver's position read until every joint is within a byte of
// want, or the limit passes.
bool ReachesPositions(GenericCANDriver& drv, const std::vector<double>& want, base::Duration limit) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    auto r = drv.ReadState(nullptr, driver::StateKind::kPosition);
    if (r.ok()) {
      bool all = true;
      for (size_t i = 0; i < want.size(); ++i) all = all && std::abs((*r)[i] - want[i]) <= 1.0 / 255 + 1e-9;
      if (all) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ClassicModel : public ::testing::TestWithParam<std::string> {};

TEST_P(ClassicModel, JointsMoveAtTheSetSpeedAndReadBack) {
  const auto& model = GetParam();
  for (const std::string side : {"left", "right"}) {
    SCOPED_TRACE(side);
    Bench b(model, side);
    const auto& desc = *b.drv->Descriptor();
    const size_t n = desc.joints.size();
    // Start from a known pose, then move slowly towards the other end.
    ASSERT_OK(b.drv->SetSpeed(nullptr, {1.0}));
    std::vector<double> low(n, 0.0), high(n);
    for (size_t i = 0; i < n; ++i) high[i] = 0.6 + 0.4 * static_cast<double>(i) / static_cast<double>(n);
    ASSERT_OK(b.drv->SetJoints(nullptr, "", low));
    ASSERT_TRUE(ReachesPositions(*b.drv, low, 2s));
    ASSERT_OK(b.drv->SetSpeed(nullptr, {0.1}));
    ASSERT_OK(b.drv->SetJoints(nullptr, "", high));
    auto mid = b.drv->ReadState(nullptr, driver::StateKind::kPosition);
    ASSERT_OK(mid);
    EXPECT_LT((*mid)[0], high[0] - 0.1) << "a joint must not jump to its target";
    ASSERT_OK(b.drv->SetSpeed(nullptr, {1.0}));
    EXPECT_TRUE(ReachesPositions(*b.drv, high, 2s));
    auto targets = b.hand->Targets();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(targets[i], scaleUnit(high[i])) << desc.joints[i].id;
    // Every frame went to the side's identifier.
    for (const auto& f : b.hand->RecentFrames()) EXPECT_EQ(f.ID, b.drv->CANID());
    EXPECT_EQ(b.drv->CANID(), side == "left" ? 0x28u : 0x27u);
  }
}

TEST(ControlModes, EachModeSendsOnlyItsFrames) {
  size_t exercised = 0;
  for (const auto& model : sim::ClassicModels(Reg())) {
    Bench b(model, "right");
    const auto& desc = *b.drv->Descriptor();
    for (const auto& mode : desc.controlModes) {
      SCOPED_TRACE(model + " " + mode.id);
      ++exercised;
      uint64_t before = b.hand->FramesReceived();
      std::vector<double> v(mode.jointRefs.size(), 0.25);
      ASSERT_OK(b.drv->SetJoints(nullptr, mode.id, v));
      size_t frames = 0;
      for (const auto& f : desc.can->frames) frames += f.mode == mode.id;
      auto deadline = base::Clock::now() + 1s;
      while (b.hand->FramesReceived() < before + frames && base::Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(5ms);  // a stray extra frame would have landed by now
      EXPECT_EQ(b.hand->FramesReceived(), before + frames);
      auto targets = b.hand->Targets();
      for (const auto& id : mode.jointRefs) {
        auto it = std::find_if(desc.joints.begin(), desc.joints.end(), [&](const auto& j) { return j.id == id; });
        EXPECT_EQ(targets[static_cast<size_t>(it - desc.joints.begin())], 64) << id;
      }
    }
  }
  EXPECT_GT(exercised, 0u);
}

TEST_P(ClassicModel, DeclaredStatesTactileAndIdentity) {
  const auto& model = GetParam();
  Bench b(model, "left");
  const auto& desc = *b.drv->Descriptor();
  for (const auto& r : desc.can->reads) {
    SCOPED_TRACE(r.kind);
    auto v = b.drv->ReadState(nullptr, driver::StateKindFromName(r.kind).value());
    ASSERT_OK(v);
    EXPECT_EQ(static_cast<int64_t>(v->size()), r.len);
    if (r.kind == "temperature") {
      for (double t : *v) EXPECT_TRUE(t >= 20 && t <= 60) << t;
    }
  }
  EXPECT_TRUE(base::Is(b.drv->ReadState(nullptr, driver::StateKind::kVoltage).error(), ErrUnsupported));

  const auto& tac = *desc.can->tactile;
  for (size_t finger = 0; finger < tac.commands.size(); ++finger) {
    SCOPED_TRACE(finger);
    auto t = b.drv->ReadTactile(nullptr, static_cast<int>(finger));
    ASSERT_OK(t);
    EXPECT_TRUE(t->Online);
    ASSERT_EQ(static_cast<int64_t>(t->Data->size()), tac.rows * tac.cols);
    EXPECT_GT(*std::max_element(t->Data->begin(), t->Data->end()), 100) << "the pressure spot must be on the pad";
  }
  auto first = b.drv->ReadTactile(nullptr, 1);
  std::this_thread::sleep_for(300ms);
  auto later = b.drv->ReadTactile(nullptr, 1);
  ASSERT_OK(first);
  ASSERT_OK(later);
  EXPECT_NE(*first->Data, *later->Data) << "the pattern must move";

  auto info = b.drv->DeviceInfo(nullptr);
  ASSERT_OK(info);
  EXPECT_EQ(info->Model, model);
  EXPECT_EQ(info->HandSide, "left");
  EXPECT_EQ(info->Protocol, "CAN");
  EXPECT_EQ(info->SerialNumber, sim::DeviceStringFor(model, "left"));
  EXPECT_EQ(info->HardwareVersion, "V1.3.0");
  EXPECT_EQ(info->SoftwareVersion, "V2.5.1");
  EXPECT_EQ(info->MechanicalVersion, "V1.0.4");
}

TEST_P(ClassicModel, EveryDeclaredFunctionCodeAnswers) {
  Bench b(GetParam(), "right");
  const auto& desc = *b.drv->Descriptor();
  for (const auto& c : desc.can->commands) {
    for (const char* op : {"read", "write"}) {
      if ((std::string(op) == "read" && !c.read) || (std::string(op) == "write" && !c.write)) continue;
      SCOPED_TRACE(c.id + " " + op);
      auto r = b.drv->ExecuteCANCommand(nullptr, c.id, op, {});
      ASSERT_OK(r);
      ASSERT_TRUE(r->Frames);
      if (!c.response) {
        EXPECT_TRUE(r->Frames->empty());
        continue;
      }
      ASSERT_FALSE(r->Frames->empty());
      if (c.response->frameCount > 0) {
        EXPECT_EQ(static_cast<int64_t>(r->Frames->size()), c.response->frameCount);
      }
      for (const auto& f : *r->Frames) {
        if (c.response->length > 0) {
          EXPECT_EQ(static_cast<int64_t>(f.Data.size()), c.response->length);
        }
        if (c.response->match != "any") {
          EXPECT_EQ(f.Data[0], c.code);
        }
      }
      if (c.response->format == "version") {
        EXPECT_EQ(r->Text.substr(0, 1), "V");
      }
      if (c.response->format == "segmented-ascii") {
        EXPECT_EQ(r->Text, b.hand->DeviceString());
      }
    }
  }
}

TEST_P(ClassicModel, TorqueAndClearErrors) {
  Bench b(GetParam(), "right");
  const auto& desc = *b.drv->Descriptor();
  ASSERT_OK(b.drv->SetTorque(nullptr, {0.5}));
  // The torque commands now hold 128 in every field.
  std::vector<std::string> ids;
  for (const auto& r : desc.can->reads) {
    if (r.kind == "torque") ids.assign(r.commands.begin(), r.commands.end());
  }
  if (ids.empty()) ids.push_back("torque");
  size_t channels = 0;
  for (const auto& id : ids) {
    auto reg = b.hand->Register(id);
    EXPECT_EQ(reg, std::vector<uint8_t>(reg.size(), 128)) << id;
    EXPECT_FALSE(reg.empty()) << id;
    channels += reg.size();
  }
  EXPECT_OK(b.drv->SetTorque(nullptr, std::vector<double>(channels, 1.0)));
  EXPECT_EQ(b.hand->Register(ids.front()).front(), 255);
  EXPECT_FALSE(b.drv->SetTorque(nullptr, std::vector<double>(channels + 1, 1.0)).ok());

  b.hand->RaiseFault(0, 0x02);
  if (desc.CommandByID("clear-errors")) {
    ASSERT_OK(b.drv->ClearErrors(nullptr));
    auto deadline = base::Clock::now() + 1s;
    while (b.hand->FaultCodes()[0] != 0 && base::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(b.hand->FaultCodes()[0], 0);
  } else {
    EXPECT_TRUE(base::Is(b.drv->ClearErrors(nullptr), ErrUnsupported));
    auto errors = b.drv->ReadState(nullptr, driver::StateKind::kError);
    ASSERT_OK(errors);
    EXPECT_EQ((*errors)[0], 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ClassicModel, ::testing::Values("R2", "R3", "R4", "R5", "T2", "T3", "T4"));

TEST(ClassicModels, TheSimulatorCoversEveryClassicModel) {
  EXPECT_EQ(sim::ClassicModels(Reg()), (std::vector<std::string>{"R2", "R3", "R4", "R5", "T2", "T3", "T4"}));
}

TEST(SimFaults, SilenceSlownessWrongLengthsAndStrayFrames) {
  Bench b("R2", "right");
  sim::Faults f;
  f.silent = true;
  b.hand->SetFaults(f);
  auto start = base::Clock::now();
  auto r = b.drv->ReadState(nullptr, driver::StateKind::kPosition);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "R2: 位置查询(cmd=1): 等待应答: context deadline exceeded");
  EXPECT_GE(MillisSince(start), 195);

  f = {};
  f.replyDelay = 260ms;  // later than the position limit
  b.hand->SetFaults(f);
  EXPECT_FALSE(b.drv->ReadState(nullptr, driver::StateKind::kPosition).ok());
  f.replyDelay = 30ms;  // late but inside it
  b.hand->SetFaults(f);
  std::this_thread::sleep_for(300ms);  // let the late answer of the failed query pass
  EXPECT_OK(b.drv->ReadState(nullptr, driver::StateKind::kPosition));

  f = {};
  f.lengthDelta = -1;
  b.hand->SetFaults(f);
  auto t = b.drv->ReadState(nullptr, driver::StateKind::kTemperature);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "R2: 功能码 0x33 应答 DLC=6,期望 7");

  f = {};
  f.strayFrames = 3;
  b.hand->SetFaults(f);
  size_t rxBefore = b.log.Take().size();
  t = b.drv->ReadState(nullptr, driver::StateKind::kTemperature);
  ASSERT_OK(t);
  auto items = b.log.Take();
  size_t stray = 0;
  for (size_t i = rxBefore; i < items.size(); ++i) stray += items[i].dir == "RX" && items[i].id == f.strayID;
  EXPECT_EQ(stray, 3u) << "foreign frames are read, reported and dropped";

  f = {};
  f.silentCodes = {0xB1};
  b.hand->SetFaults(f);
  auto tac = b.drv->ReadTactile(nullptr, 0);
  ASSERT_FALSE(tac.ok());
  EXPECT_EQ(tac.error().Text(), "R2: 等待功能码 0xB1 应答: context deadline exceeded");
}

TEST(SimFaults, DeviceInfoFallsBackToTheLegacyIdentity) {
  Bench b("R4", "left");
  sim::Faults f;
  f.noDeviceString = true;
  b.hand->SetFaults(f);
  auto info = b.drv->DeviceInfo(nullptr);
  ASSERT_OK(info);
  EXPECT_EQ(info->SerialNumber, "");
  EXPECT_EQ(info->DeviceUID, "640A07014C030001");
}

TEST(SharedChannel, LeftAndRightHandsOnOneBusAnswerSeparately) {
  auto channel = sim::Channel::New();
  sim::Options left, right;
  left.side = "left";
  right.side = "right";
  auto l = sim::NewHandForModel(Reg(), "R2", left);
  auto r = sim::NewHandForModel(Reg(), "T4", right);
  ASSERT_OK(l);
  ASSERT_OK(r);
  ASSERT_OK(channel->Attach(*l));
  ASSERT_OK(channel->Attach(*r));
  auto dup = sim::NewHandForModel(Reg(), "R3", left);
  EXPECT_FALSE(channel->Attach(*dup).ok());
  auto bus = channel->OpenBus();
  ASSERT_OK(bus);
  auto dl = NewGenericCAN(Reg().Get("R2"), *bus, "left", nullptr);
  auto dr = NewGenericCAN(Reg().Get("T4"), *bus, "right", nullptr);
  ASSERT_OK(dl);
  ASSERT_OK(dr);
  auto sl = QueryDeviceString(nullptr, **bus, 0x28, nullptr);
  auto sr = QueryDeviceString(nullptr, **bus, 0x27, nullptr);
  ASSERT_OK(sl);
  ASSERT_OK(sr);
  EXPECT_EQ(*sl, sim::DeviceStringFor("R2", "left"));
  EXPECT_EQ(*sr, sim::DeviceStringFor("T4", "right"));
  ASSERT_OK((*dl)->SetJoints(nullptr, "", std::vector<double>(6, 0.0)));
  ASSERT_OK((*dr)->SetJoints(nullptr, "", std::vector<double>(7, 1.0)));
  auto deadline = base::Clock::now() + 1s;
  while (((*l)->Targets()[0] != 0 || (*r)->Targets()[0] != 255) && base::Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ((*l)->Targets(), std::vector<uint8_t>(6, 0));
  EXPECT_EQ((*r)->Targets(), std::vector<uint8_t>(7, 255));
  (*bus)->Close().Ignore();
  channel->Close();
}

TEST(SharedChannel, TwoHandsQueriedAtTheSameTimeEachGetTheirOwnAnswers) {
  // Two hands of the same model on one bus answer the same codes; their
  // drivers query at the same time from two threads.
  auto channel = sim::Channel::New();
  sim::Options left, right;
  left.side = "left";
  right.side = "right";
  auto l = sim::NewHandForModel(Reg(), "R2", left);
  auto r = sim::NewHandForModel(Reg(), "R2", right);
  ASSERT_OK(l);
  ASSERT_OK(r);
  ASSERT_OK(channel->Attach(*l));
  ASSERT_OK(channel->Attach(*r));
  auto bus = channel->OpenBus();
  ASSERT_OK(bus);
  EmitLog logL, logR;
  auto dl = NewGenericCAN(Reg().Get("R2"), *bus, "left", logL.Emitter());
  auto dr = NewGenericCAN(Reg().Get("R2"), *bus, "right", logR.Emitter());
  ASSERT_OK(dl);
  ASSERT_OK(dr);
  ASSERT_OK((*dl)->SetJoints(nullptr, "", std::vector<double>(6, 0.0)));
  ASSERT_OK((*dr)->SetJoints(nullptr, "", std::vector<double>(6, 1.0)));
  ASSERT_TRUE(ReachesPositions(**dl, std::vector<double>(6, 0.0), 5s));
  ASSERT_TRUE(ReachesPositions(**dr, std::vector<double>(6, 1.0), 5s));

  std::atomic<int> failures{0};
  auto query = [&](GenericCANDriver& drv, double want) {
    for (int i = 0; i < 10; ++i) {
      auto p = drv.ReadState(nullptr, driver::StateKind::kPosition);
      if (!p.ok()) {
        ADD_FAILURE() << drv.Side() << ": " << p.error().Text();
        ++failures;
        continue;
      }
      for (double v : *p) {
        if (std::abs(v - want) > 1.0 / 255 + 1e-9) {
          ADD_FAILURE() << drv.Side() << " read " << v << ", want " << want;
          ++failures;
          break;
        }
      }
      auto c = drv.ExecuteCANCommand(nullptr, "device-uid", "read", {});
      if (!c.ok()) {
        ADD_FAILURE() << drv.Side() << ": " << c.error().Text();
        ++failures;
      } else {
        for (const auto& f : *c->Frames) {
          if (f.ID != drv.CANID()) {
            ADD_FAILURE() << drv.Side() << " took a frame of 0x" << std::hex << f.ID;
            ++failures;
          }
        }
      }
    }
  };
  std::thread a([&] { query(**dl, 0.0); });
  std::thread b([&] { query(**dr, 1.0); });
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  (*bus)->Close().Ignore();
  channel->Close();
}

}  // namespace
}  // namespace driver
