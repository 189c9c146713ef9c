// Identification: the device-string rules, the 64 answer rules, and every
// classic and CAN FD model of the catalogue found through simulated hands by
// the manager's own probing.
#include <gtest/gtest.h>

#include <set>

#include "device/device.h"
#include "device/device_testutil.h"
#include "hands/r7/r7.h"
#include "testutil/status.h"

namespace device {
namespace {

using namespace devicetest;

TEST(IdentifyDeviceString, Table) {
  struct Case {
    const char* text;
    const char* model;
    const char* side;
  } cases[] = {
      {"R2-L-SN0201", "R2", "left"},      {"R2-R-SN0201", "R2", "right"},
      {"ZHK3-06-L-SN0301", "R3", "left"}, {"ZHK3-07-R-SN0401", "R4", "right"},
      {"xx R3 - 07 -r", "R4", "right"},  // R3 pattern, piece 07 decides, side piece after trimming
      {"ZHK3-07-06-L", "R3", "left"},    // the last of 06/07 decides
      {"R-4-x", "R4", "right"},          // the piece "R" is the first single letter
      {"ZHG5-L-SN0501", "R5", "left"},    {"zhk5-r", "R5", "right"},  // patterns compared in upper case
      {"T2-R-SN0601", "T2", "right"},     {"ZHT2-03-R", "T3", "right"},
      {"ZHT2-04-R", "T2", "right"},       {"ZHT2P-L", "T3", "left"},
      {"T3-X", "T3", "unknown"},          {"T4-L-SN0901", "T4", "left"},
      {"HAND72", "T2", "unknown"},        {"  none \n", "T3", "unknown"},
      {"NoNe", "T3", "unknown"},          {"none-L", "", "unknown"},  // not exactly NONE and no pattern
      {"unknown hand", "", "unknown"},    {"", "", "unknown"},
      {"R2-LEFT", "R2", "unknown"},  // only a single letter counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Identity id = identifyDeviceString(c.text);
    EXPECT_EQ(id.model, c.model);
    EXPECT_EQ(id.side, c.side);
  }
}

TEST(IdentifyDeviceString, SideForIdentifier) {
  EXPECT_EQ(sideForCANID(0x28), "left");
  EXPECT_EQ(sideForCANID(0x27), "right");
  EXPECT_EQ(sideForCANID(0x99), "right");
}

TEST(Identity64, Table) {
  struct Case {
    std::array<uint8_t, 8> answer;
    const char* fallback;
    bool counts;
    const char* model;
    const char* side;
  } cases[] = {
      {{100, 10, 7, 0, 82, 0, 0, 0}, "left", true, "R4", "right"},
      {{100, 10, 6, 0, 76, 0, 0, 0}, "right", true, "R3", "left"},
      {{100, 7, 0, 0, 0, 0, 0, 0}, "left", true, "T4", "left"},
      {{100, 7, 0, 0, 1, 0, 0, 0}, "right", true, "T4", "right"},
      {{100, 9, 7, 0, 82, 0, 0, 0}, "right", false, "", ""},
      {{99, 10, 7, 0, 82, 0, 0, 0}, "right", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer[0]) + "/" + std::to_string(c.answer[1]));
    auto id = identityFrom64(c.answer, c.fallback);
    ASSERT_EQ(id.has_value(), c.counts);
    if (!id) continue;
    EXPECT_EQ(id->model, c.model);
    EXPECT_EQ(id->side, c.side);
  }
}

// Every classic model and side, identified from its device string, with a
// driver built and the identification frames reported to the sink.
TEST(IdentifyThroughManager, EveryClassicModelAndSide) {
  const std::vector<std::string> models = sim::ClassicModels(*Registry());
  ASSERT_EQ(models.size(), 7u);
  std::vector<std::unique_ptr<ClassicSim>> sims;
  std::vector<TransportAdapter> adapters;
  for (const auto& m : models) {
    for (const char* side : {"left", "right"}) {
      sims.push_back(std::make_unique<ClassicSim>(m, side));
      adapters.push_back(sims.back()->Adapter("can-" + m + "-" + side));
    }
  }
  SinkLog canlog;
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed(adapters)});
  mgr->SetLogSink(canlog.Sink());
  ASSERT_OK(mgr->Initialize(nullptr));

  auto list = mgr->List();
  ASSERT_EQ(list.size(), sims.size());
  for (const auto& m : models) {
    for (const char* side : {"left", "right"}) {
      SCOPED_TRACE(m + " " + side);
      const Device* d = FindDevice(list, "can-" + m + "-" + side);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->model, m);
      EXPECT_EQ(d->side, side);
      EXPECT_EQ(d->detectedModel, m);
      EXPECT_EQ(d->detectedSide, side);
      EXPECT_TRUE(d->online);
      auto lease = mgr->AcquireDriver(d->iface);
      ASSERT_TRUE(lease);
      EXPECT_EQ(lease->Model(), m);
      auto pos = lease->ReadState(nullptr, driver::StateKind::kPosition);
      EXPECT_OK(pos);
    }
  }

  // The C0 queries went to the sink without a model; the answers too.
  auto entries = canlog.Entries();
  int c0Queries = 0, c0Answers = 0;
  for (const auto& e : entries) {
    if (e.Iface.rfind("can-", 0) != 0) continue;
    if (e.Dir == "TX" && e.Data == "C0" && e.Model.empty()) ++c0Queries;
    if (e.Dir == "RX" && e.Data.rfind("C0 ", 0) == 0 && e.Model.empty()) ++c0Answers;
  }
  // Right hands answer the first query; left hands need a second one.
  EXPECT_EQ(c0Queries, 7 * 3);
  EXPECT_GE(c0Answers, 14);
  mgr->Close();
}

// Firmware without the device string: R3, R4 and T4 are found through the
// legacy 64 query; the others stay offline and unidentified.
TEST(IdentifyThroughManager, LegacyIdentityQuery) {
  sim::Faults noString;
  noString.noDeviceString = true;
  struct Case {
    const char* model;
    const char* side;
    const char* want;
  } cases[] = {
      {"R3", "left", "R3"}, {"R3", "right", "R3"}, {"R4", "left", "R4"}, {"R4", "right", "R4"},
      {"T4", "left", "T4"}, {"T4", "right", "T4"}, {"R2", "right", ""},
  };
  std::vector<std::unique_ptr<ClassicSim>> sims;
  std::vector<TransportAdapter> adapters;
  for (const auto& c : cases) {
    sims.push_back(std::make_unique<ClassicSim>(c.model, c.side, noString));
    adapters.push_back(sims.back()->Adapter(std::string("can-") + c.model + "-" + c.side));
  }
  SinkLog canlog;
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed(adapters)});
  mgr->SetLogSink(canlog.Sink());
  ASSERT_OK(mgr->Initialize(nullptr));
  auto list = mgr->List();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.side);
    const Device* d = FindDevice(list, std::string("can-") + c.model + "-" + c.side);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->detectedModel, c.want);
    if (*c.want) {
      EXPECT_EQ(d->side, c.side);
      EXPECT_TRUE(d->online);
    } else {
      EXPECT_EQ(d->side, "unknown");
      EXPECT_FALSE(d->online);
    }
  }
  bool saw64 = false;
  for (const auto& e : canlog.Entries()) saw64 = saw64 || (e.Dir == "TX" && e.Data == "64");
  EXPECT_TRUE(saw64);
}

// The three CAN FD models through the manager, each side; R7 at a node id.
TEST(IdentifyThroughManager, CANFDModels) {
  struct Case {
    std::string iface;
    std::shared_ptr<sim::fd::Hand> hand;
    const char* model;
    const char* side;
    uint8_t node;
  };
  std::vector<Case> cases = {
      {"fd-r7-left", std::make_shared<sim::fd::R7Hand>(5, 0), "R7", "left", 5},
      {"fd-r7-right", std::make_shared<sim::fd::R7Hand>(31, 1), "R7", "right", 31},
      {"fd-t6-left", std::make_shared<sim::fd::T6Hand>("left"), "T6", "left", 0},
      {"fd-t6-right", std::make_shared<sim::fd::T6Hand>("right"), "T6", "right", 0},
      {"fd-t8-left", std::make_shared<sim::fd::T8Hand>("left"), "T8", "left", 0},
      {"fd-t8-right", std::make_shared<sim::fd::T8Hand>("right"), "T8", "right", 0},
  };
  std::vector<std::unique_ptr<FDSim>> sims;
  std::vector<TransportAdapter> adapters;
  for (const auto& c : cases) {
    sims.push_back(std::make_unique<FDSim>(c.hand));
    adapters.push_back(sims.back()->Adapter(c.iface));
  }
  SinkLog canlog;
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed(adapters)});
  mgr->SetLogSink(canlog.Sink());
  ASSERT_OK(mgr->Initialize(nullptr));
  auto list = mgr->List();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface);
    const Device* d = FindDevice(list, c.iface);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->protocol, "CANFD");
    EXPECT_EQ(d->model, c.model);
    EXPECT_EQ(d->side, c.side);
    EXPECT_EQ(d->nodeId, c.node);
    EXPECT_TRUE(d->online);
    auto lease = mgr->AcquireDriver(c.iface);
    ASSERT_TRUE(lease);
    auto info = lease->DeviceInfo(nullptr);
    EXPECT_OK(info);
  }
  // The HOP identification request went out under 0x7FF on every bus.
  std::set<std::string> asked;
  for (const auto& e : canlog.Entries()) {
    if (e.Dir == "TX" && e.ID == 0x7FF && e.Model.empty()) asked.insert(e.Iface);
  }
  EXPECT_EQ(asked.size(), cases.size());
}

// With the hint R7 the node sweep runs first and stops at the hand's node:
// no HOP or T6 request is sent.
TEST(IdentifyCANFD, HintR7SweepsOnlyR7) {
  FDSim fd(std::make_shared<sim::fd::R7Hand>(5, 1));
  auto opened = fd.Adapter("x").open();
  ASSERT_OK(opened);
  Identity id = identifyCANFD(nullptr, opened->session, nullptr, "R7");
  EXPECT_EQ(id.model, "R7");
  EXPECT_EQ(id.side, "right");
  EXPECT_EQ(id.nodeID, 5);
  auto sent = fd.Sent();
  ASSERT_EQ(sent.size(), 5u);  // nodes 1 to 5
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].ID, hands::r7::BuildCANID(false, hands::r7::kCmdInfo, hands::r7::kSubDeviceInfo,
                                                static_cast<uint8_t>(i + 1), 0));
  }
  opened->session->Close().Ignore();
}

// Nothing on the bus: every probe fails within the probe limit.
TEST(IdentifyCANFD, EmptyBusWithinLimit) {
  FDSim fd(std::make_shared<sim::fd::T6Hand>("left"));
  sim::fd::Faults silent;
  silent.silent = true;
  fd.hand->SetFaults(silent);
  auto opened = fd.Adapter("x").open();
  ASSERT_OK(opened);
  auto start = base::Clock::now();
  Identity id = identifyCANFD(nullptr, opened->session, nullptr, "");
  auto took = base::Clock::now() - start;
  EXPECT_EQ(id.model, "");
  EXPECT_EQ(id.side, "unknown");
  EXPECT_LT(took, kProbeLimit);
  // HOP, then T6 device ids 1 and 2, then R7 nodes 1 to 31.
  int hop = 0, t6 = 0, r7 = 0;
  for (const auto& f : fd.Sent()) {
    if (!f.Has(canio::FlagExtended)) {
      hop += f.ID == 0x7FF;
    } else if ((f.ID >> 21) == hands::r7::kCmdInfo) {
      ++r7;
    } else {
      ++t6;
    }
  }
  EXPECT_GE(hop, 1);
  EXPECT_EQ(t6, 2);
  EXPECT_EQ(r7, 31);
  opened->session->Close().Ignore();
}

}  // namespace
}  // namespace device
