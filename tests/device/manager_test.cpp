// The manager's life cycle: leases against re-identification and shutdown,
// connection operations with their limit, busy and interruption messages and
// stages, simulated hands as a transport source, and the Device JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/format.h"
#include "device/device.h"
#include "device/device_testutil.h"
#include "device/simulate.h"
#include "testutil/status.h"

namespace device {
namespace {

using namespace devicetest;

// A discovery whose "vendor call" blocks until the gate opens; it reports a
// stage first, as the real one does.
DiscoverFunc Blocking(std::shared_ptr<Gate> gate, std::vector<TransportAdapter> adapters = {},
                      std::shared_ptr<std::atomic<int>> calls = nullptr) {
  return [gate, adapters, calls](const base::ContextPtr&, const std::vector<std::string>&, const std::string&,
                                 const StageReporter& report) {
    if (calls) ++*calls;
    report("MiniCANFD 扫描/读取适配器信息，动态库：/opt/libcanbus.so");
    gate->Wait();
    return Discovery{adapters, {}};
  };
}

TEST(Options, SLCANPortsAndTrimming) {
  ManagerOptions o = NormalizeOptions({
      .configurationPath = "  /data/device-overrides.json \n",
      .slcanPorts = {" /dev/ttyACM0 ", "", "  ", "/DEV/TTYACM0", "/dev/ttyUSB1", "/dev/ttyacm0"},
      .miniCANFDLibrary = " /opt/libcanbus.so ",
  });
  EXPECT_EQ(o.slcanPorts, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB1"}));
  EXPECT_EQ(o.configurationPath, "/data/device-overrides.json");
  EXPECT_EQ(o.miniCANFDLibrary, "/opt/libcanbus.so");
}

TEST(Leases, LeaseBlocksReinitializeUntilReleased) {
  ClassicSim hand("R2", "right");
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({hand.Adapter("can0")})});
  ASSERT_OK(mgr->Initialize(nullptr));

  Lease lease = mgr->AcquireDriver("can0");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.Model(), "R2");
  EXPECT_EQ(lease.Side(), "right");
  auto held = lease.Driver();

  auto reinit = std::async(std::launch::async, [&] { return mgr->Reinitialize(nullptr); });
  // While the lease is held the old driver keeps working: its bus is not closed.
  EXPECT_EQ(reinit.wait_for(300ms), std::future_status::timeout);
  EXPECT_OK(held->ReadState(nullptr, driver::StateKind::kPosition));
  EXPECT_FALSE(hand.opened->front()->IsClosed());
  EXPECT_EQ(mgr->ConnectionStage(), "关闭旧总线 can0");

  lease.Release();
  ASSERT_EQ(reinit.wait_for(5s), std::future_status::ready);
  EXPECT_OK(reinit.get());
  EXPECT_TRUE(hand.opened->front()->IsClosed());
  Lease fresh = mgr->AcquireDriver("can0");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.Driver(), held);
  EXPECT_OK(fresh->ReadState(nullptr, driver::StateKind::kPosition));
}

TEST(Leases, UnknownOrOfflineDeviceGivesNoLease) {
  sim::Faults silent;
  silent.silent = true;
  ClassicSim mute("R2", "right", silent);
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({mute.Adapter("can0")})});
  ASSERT_OK(mgr->Initialize(nullptr));
  EXPECT_FALSE(mgr->AcquireDriver("nope"));
  EXPECT_FALSE(mgr->AcquireDriver("can0"));
  EXPECT_TRUE(mgr->HasDevice("can0"));
  EXPECT_FALSE(mgr->DeviceIdentity("can0", nullptr, nullptr));
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].online);
  // The lock of an offline device was given back: closing does not wait.
  auto closed = std::async(std::launch::async, [&] { mgr->Close(); });
  EXPECT_EQ(closed.wait_for(2s), std::future_status::ready);
}

TEST(Leases, CloseWaitsForLeaseThenRefusesOperations) {
  ClassicSim hand("T2", "left");
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({hand.Adapter("can0")})});
  ASSERT_OK(mgr->Initialize(nullptr));
  Lease lease = mgr->AcquireDriver("can0");
  ASSERT_TRUE(lease);
  auto closing = std::async(std::launch::async, [&] { mgr->Close(); });
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(hand.opened->front()->IsClosed());
  lease.Release();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(hand.opened->front()->IsClosed());
  EXPECT_TRUE(mgr->List().empty());
  for (auto op : {&Manager::Initialize, &Manager::Rescan, &Manager::Reinitialize}) {
    base::Error err = (mgr.get()->*op)(nullptr);
    EXPECT_TRUE(base::Is(err, ErrManagerClosed));
    EXPECT_EQ(err.Text(), "设备管理器已关闭");
  }
  mgr->Close();  // a second close does nothing
}

// A blocked vendor call: the operation returns at its limit with the
// interruption message naming the stage; until the call returns every new
// operation is refused with the busy message; afterwards they run again.
TEST(Connection, LimitBusyAndRecovery) {
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  ClassicSim hand("R2", "right");
  auto mgr = NewManager(Registry(), nullptr,
                        {.discover = Blocking(gate, {hand.Adapter("can0")}, calls), .connectionLimit = 200ms});
  auto start = base::Clock::now();
  base::Error err = mgr->Initialize(nullptr);
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(err.Text(),
            "设备连接中断（阶段：MiniCANFD 扫描/读取适配器信息，动态库：/opt/libcanbus.so）：context deadline "
            "exceeded；厂家驱动调用无法强制取消，若持续无响应请重启控制台");

  for (auto op : {&Manager::Initialize, &Manager::Rescan, &Manager::Reinitialize}) {
    base::Error busy = (mgr.get()->*op)(nullptr);
    EXPECT_TRUE(base::Is(busy, ErrConnectionBusy));
    EXPECT_EQ(busy.Text(),
              "设备连接操作仍在执行，请等待驱动返回；若持续无响应，请关闭厂家工具并重启控制台（阶段：MiniCANFD "
              "扫描/读取适配器信息，动态库：/opt/libcanbus.so）");
  }
  EXPECT_EQ(calls->load(), 1);

  gate->Open();
  ASSERT_TRUE(Eventually([&] { return mgr->ConnectionStage().empty(); }));
  // The late operation ran out of time: it kept nothing.
  EXPECT_TRUE(mgr->List().empty());
  EXPECT_OK(mgr->Initialize(nullptr));
  EXPECT_EQ(calls->load(), 2);
  ASSERT_EQ(mgr->List().size(), 1u);
  EXPECT_EQ(mgr->List()[0].model, "R2");
}

TEST(Connection, CallerCancellation) {
  auto gate = std::make_shared<Gate>();
  auto mgr = NewManager(Registry(), nullptr, {.discover = Blocking(gate)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  base::Error err = mgr->Initialize(ctx);
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_NE(err.Text().find("设备连接中断（阶段："), std::string::npos);
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return mgr->ConnectionStage().empty(); }));

  // A context that has already ended starts nothing.
  auto [dead, kill] = base::WithCancel(base::Context::Background());
  kill();
  EXPECT_TRUE(base::Is(mgr->Initialize(dead), base::ErrCanceled));
}

// A second reinitialise while the first is opening adapters fails at once
// with the first one's stage.
TEST(Connection, SecondReinitializeIsBusyWithStage) {
  auto gate = std::make_shared<Gate>();
  ClassicSim hand("R2", "right");
  TransportAdapter slow = hand.Adapter("can0");
  auto open = slow.open;
  slow.open = [gate, open] {
    gate->Wait();
    return open();
  };
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({slow})});
  auto first = std::async(std::launch::async, [&] { return mgr->Reinitialize(nullptr); });
  ASSERT_TRUE(Eventually([&] { return mgr->ConnectionStage() == kStageOpenAndIdentify; }));
  auto start = base::Clock::now();
  base::Error busy = mgr->Reinitialize(nullptr);
  EXPECT_LT(base::Clock::now() - start, 100ms);
  EXPECT_TRUE(base::Is(busy, ErrConnectionBusy));
  EXPECT_EQ(busy.Text(), std::string(ErrConnectionBusy.Text()) + "（阶段：打开并识别传输适配器）");
  gate->Open();
  EXPECT_OK(first.get());
  EXPECT_EQ(mgr->List().size(), 1u);
}

TEST(Connection, StagesAreLogged) {
  LogLines log;
  ClassicSim a("R2", "right"), b("T4", "left");
  auto mgr = NewManager(Registry(), log.Logger(), {.discover = Fixed({a.Adapter("can0"), b.Adapter("can1")})});
  ASSERT_OK(mgr->Initialize(nullptr));
  ASSERT_OK(mgr->Reinitialize(nullptr));
  std::vector<std::string> stages;
  for (const auto& l : log.Matching({"msg=设备连接阶段"})) stages.push_back(l.substr(l.find("stage=") + 6));
  EXPECT_EQ(stages,
            (std::vector<std::string>{"初始化设备\n", "打开并识别传输适配器\n", "重新连接设备\n",
                                      "\"关闭旧总线 can0\"\n", "\"关闭旧总线 can1\"\n", "打开并识别传输适配器\n"}));
  EXPECT_EQ(log.Matching({"msg=开始打开总线", "iface=can0", "backend=socketcan"}).size(), 2u);
  EXPECT_EQ(log.Matching({"msg=总线已打开，开始识别型号", "iface=can1"}).size(), 2u);
}

// Close during a running initialise returns at once; what that operation
// opened is closed when it ends, and the table stays empty.
// The connection task lets go of the manager before its caller returns, so
// the caller's last reference destroys the manager there and then, never a
// detached task later (perhaps while the process exits and what the manager
// still uses is already gone).
TEST(Connection, CallerKeepsTheLastReference) {
  for (int round = 0; round < 200; ++round) {
    auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({})});
    ASSERT_OK(mgr->Initialize(nullptr));
    std::weak_ptr<Manager> weak = mgr;
    mgr.reset();
    ASSERT_TRUE(weak.expired()) << "round " << round;
  }
}

TEST(Connection, CloseDuringInitialize) {
  auto gate = std::make_shared<Gate>();
  ClassicSim hand("R2", "right");
  auto mgr = NewManager(Registry(), nullptr, {.discover = Blocking(gate, {hand.Adapter("can0")})});
  auto init = std::async(std::launch::async, [&] { return mgr->Initialize(nullptr); });
  ASSERT_TRUE(Eventually([&] { return !mgr->ConnectionStage().empty(); }));
  auto start = base::Clock::now();
  mgr->Close();
  EXPECT_LT(base::Clock::now() - start, 100ms);
  base::Error err = init.get();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return mgr->ConnectionStage().empty(); }));
  EXPECT_TRUE(mgr->List().empty());
  for (const auto& bus : *hand.opened) EXPECT_TRUE(bus->IsClosed());
  EXPECT_TRUE(base::Is(mgr->Initialize(nullptr), ErrManagerClosed));
}

// Close while an adapter's open hangs: the caller has its answer at once,
// but the task still runs (a program that exits now would do so under its
// threads). WaitConnectionEnded says so, and once it returns true the task
// has closed the bus it opened late.
TEST(Connection, WaitForATaskStuckInAnOpen) {
  auto gate = std::make_shared<Gate>();
  ClassicSim hand("R2", "right");
  TransportAdapter slow = hand.Adapter("can0");
  auto open = slow.open;
  auto entered = std::make_shared<std::atomic<bool>>(false);
  slow.open = [gate, open, entered] {
    *entered = true;
    gate->Wait();
    return open();
  };
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({slow})});
  EXPECT_TRUE(mgr->WaitConnectionEnded(0ms));  // nothing runs
  auto init = std::async(std::launch::async, [&] { return mgr->Initialize(nullptr); });
  ASSERT_TRUE(Eventually([&] { return entered->load(); }));
  mgr->Close();
  EXPECT_TRUE(base::Is(init.get(), base::ErrCanceled));
  EXPECT_FALSE(mgr->WaitConnectionEnded(100ms));
  gate->Open();
  ASSERT_TRUE(mgr->WaitConnectionEnded(5s));
  EXPECT_TRUE(mgr->ConnectionStage().empty());
  EXPECT_TRUE(mgr->List().empty());
  ASSERT_EQ(hand.opened->size(), 1u);
  EXPECT_TRUE(hand.opened->front()->IsClosed());
}

TEST(Initialize, PartialFailuresAndOpenErrors) {
  LogLines log;
  ClassicSim good("R4", "left");
  TransportAdapter broken;
  broken.iface = "can9";
  broken.backend = "socketcan";
  broken.protocol = "CAN";
  broken.open = []() -> base::Result<OpenedTransport> { return base::Error::New("no such device"); };
  std::vector<TransportAdapter> adapters = {good.Adapter("can0"), broken};
  auto mgr = NewManager(Registry(), log.Logger(),
                        {.discover = [adapters](const base::ContextPtr&, const std::vector<std::string>&,
                                                const std::string&, const StageReporter&) {
                          return Discovery{adapters, base::Error::New("init CANFD can3 failed: boom")};
                        }});
  base::Error err = mgr->Initialize(nullptr);
  EXPECT_EQ(err.Text(), "打开 can9 (socketcan): no such device");
  EXPECT_EQ(log.Matching({"level=WARN", "msg=部分传输适配器发现失败", "boom"}).size(), 1u);
  EXPECT_EQ(log.Matching({"level=WARN", "msg=打开总线失败", "iface=can9", "protocol=CAN"}).size(), 1u);
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].model, "R4");

  // Discovery that fails and finds nothing keeps the old table.
  auto failing = NewManager(Registry(), nullptr,
                            {.discover = [](const base::ContextPtr&, const std::vector<std::string>&,
                                            const std::string&, const StageReporter&) {
                              return Discovery{{}, base::Error::New("glob failed")};
                            }});
  EXPECT_EQ(failing->Initialize(nullptr).Text(), "glob failed");
}

// A registry of the catalogue without one model.
model::RegistryPtr RegistryWithout(const std::string& missing) {
  static std::vector<std::string> texts;  // the EmbeddedFS keeps views into these
  static std::vector<std::string> names;
  static std::vector<base::EmbeddedFile> files;
  texts.clear();
  names.clear();
  files.clear();
  for (const auto& d : Registry()->All()) {
    if (d->model == missing) continue;
    nlohmann::ordered_json j;
    to_json(j, *d);
    texts.push_back(j.dump());
    names.push_back("descriptors/" + d->model + ".json");
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    files.push_back({names[i].c_str(), reinterpret_cast<const unsigned char*>(texts[i].data()), texts[i].size()});
  }
  static base::EmbeddedFS fs;
  fs = base::EmbeddedFS(files.data(), files.size());
  auto reg = model::LoadFS(fs, "descriptors");
  EXPECT_OK(reg);
  return reg.ok() ? *reg : nullptr;
}

TEST(Initialize, ModelWithoutDescriptorIsListedOffline) {
  LogLines log;
  ClassicSim hand("R5", "left");
  auto reg = RegistryWithout("R5");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->Get("R5"), nullptr);
  auto mgr = NewManager(reg, log.Logger(), {.discover = Fixed({hand.Adapter("can0")})});
  ASSERT_OK(mgr->Initialize(nullptr));
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].model, "R5");
  EXPECT_EQ(list[0].detectedModel, "R5");
  EXPECT_EQ(list[0].side, "left");
  EXPECT_FALSE(list[0].online);
  EXPECT_FALSE(mgr->AcquireDriver("can0"));
  EXPECT_EQ(mgr->Descriptor("can0"), nullptr);
  std::string model, side;
  EXPECT_TRUE(mgr->DeviceIdentity("can0", &model, &side));
  EXPECT_EQ(model, "R5");
  EXPECT_EQ(log.Matching({"level=WARN", "msg=识别到型号但缺少描述文件", "iface=can0", "model=R5"}).size(), 1u);
}

TEST(Rescan, KeepsDevicesAndReappliesProbe) {
  ClassicSim hand("R3", "left");
  SinkLog canlog;
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({hand.Adapter("can0")})});
  ASSERT_OK(mgr->Initialize(nullptr));
  auto before = mgr->Driver("can0");
  mgr->SetLogSink(canlog.Sink());
  ASSERT_OK(mgr->Rescan(nullptr));
  EXPECT_EQ(hand.opened->size(), 1u);  // no bus reopened
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].model, "R3");
  EXPECT_EQ(list[0].side, "left");
  EXPECT_NE(mgr->Driver("can0"), before);
  bool queried = false;
  for (const auto& e : canlog.Entries()) queried = queried || (e.Iface == "can0" && e.Dir == "TX" && e.Data == "C0");
  EXPECT_TRUE(queried);
}

// The sink gets every identification frame (no model) and, once the driver
// runs, its frames with the model; replacing the sink takes effect at once.
TEST(CANLog, SinkReceivesIdentificationAndDriverFrames) {
  ClassicSim hand("T2", "right");
  SinkLog first, second;
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({hand.Adapter("can7")})});
  mgr->SetLogSink(first.Sink());
  ASSERT_OK(mgr->Initialize(nullptr));
  auto entries = first.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Iface, "can7");
  EXPECT_EQ(entries[0].Model, "");
  EXPECT_EQ(entries[0].Dir, "TX");
  EXPECT_EQ(entries[0].ID, 0x27u);
  EXPECT_FALSE(entries[0].Ext);
  EXPECT_EQ(entries[0].DLC, 1);
  EXPECT_EQ(entries[0].Data, "C0");
  bool answer = false;
  for (const auto& e : entries) answer = answer || (e.Dir == "RX" && e.ID == 0x27u && e.Data.rfind("C0 ", 0) == 0);
  EXPECT_TRUE(answer);

  mgr->SetLogSink(second.Sink());
  const size_t firstCount = first.Entries().size();
  {
    auto lease = mgr->AcquireDriver("can7");
    ASSERT_TRUE(lease);
    ASSERT_OK(lease->ReadState(nullptr, driver::StateKind::kPosition));
  }
  EXPECT_EQ(first.Entries().size(), firstCount);
  auto driven = second.Entries();
  ASSERT_FALSE(driven.empty());
  for (const auto& e : driven) EXPECT_EQ(e.Model, "T2");

  mgr->SetLogSink(nullptr);
  {
    auto lease = mgr->AcquireDriver("can7");
    ASSERT_OK(lease->ReadState(nullptr, driver::StateKind::kPosition));
  }
  EXPECT_EQ(second.Entries().size(), driven.size());
}

// An adapter plug-in is made once, with the manager's catalogue and logger,
// and asked for its adapters at every initialisation, after discovery; a
// later plug-in of the same name replaces the earlier one.
TEST(AdapterPlugins, MadeOnceAskedAtEveryInitialisation) {
  ClassicSim discovered("R2", "left");
  ClassicSim plugged("T3", "right");
  LogLines log;
  auto logger = log.Logger();
  int made = 0, asked = 0, replacedMade = 0;
  AdapterPlugin replaced = [&](const model::RegistryPtr&, const base::LoggerPtr&) -> AdapterSource {
    ++replacedMade;
    return [] { return std::vector<TransportAdapter>{}; };
  };
  AdapterPlugin plugin = [&](const model::RegistryPtr& reg, const base::LoggerPtr& l) -> AdapterSource {
    ++made;
    EXPECT_EQ(reg, Registry());
    EXPECT_EQ(l, logger);
    return [&] {
      ++asked;
      return std::vector<TransportAdapter>{plugged.Adapter("plug0", "plug/0", "plug")};
    };
  };
  auto mgr = NewManager(Registry(), logger,
                        {.plugins = {{"plug", replaced}, {"plug", plugin}, {"none", nullptr}},
                         .discover = Fixed({discovered.Adapter("can0")})});
  EXPECT_EQ(made, 1);
  EXPECT_EQ(replacedMade, 0);
  EXPECT_EQ(asked, 0);
  ASSERT_OK(mgr->Initialize(nullptr));
  ASSERT_OK(mgr->Reinitialize(nullptr));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(asked, 2);
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].iface, "can0");
  EXPECT_EQ(list[0].model, "R2");
  EXPECT_EQ(list[1].iface, "plug0");
  EXPECT_EQ(list[1].backend, "plug");
  EXPECT_EQ(list[1].model, "T3");
  EXPECT_TRUE(list[1].online);
  mgr->Close();
}

// With a listening question, frames are reported only while it says yes: a
// listener that joins after start-up gets the frames from then on.
TEST(CANLog, ListenerThatJoinsLaterGetsFramesFromThenOn) {
  ClassicSim hand("T2", "right");
  SinkLog log;
  std::atomic<bool> listening{false};
  auto mgr = NewManager(Registry(), nullptr, {.discover = Fixed({hand.Adapter("can8")})});
  mgr->SetLogSink(log.Sink(), [&] { return listening.load(); });
  ASSERT_OK(mgr->Initialize(nullptr));
  EXPECT_TRUE(log.Entries().empty());

  listening = true;
  {
    auto lease = mgr->AcquireDriver("can8");
    ASSERT_TRUE(lease);
    ASSERT_OK(lease->ReadState(nullptr, driver::StateKind::kPosition));
  }
  auto entries = log.Entries();
  ASSERT_FALSE(entries.empty());
  bool tx = false, rx = false;
  for (const auto& e : entries) {
    EXPECT_EQ(e.Iface, "can8");
    EXPECT_EQ(e.Model, "T2");
    tx = tx || e.Dir == "TX";
    rx = rx || e.Dir == "RX";
  }
  EXPECT_TRUE(tx && rx);

  listening = false;
  {
    auto lease = mgr->AcquireDriver("can8");
    ASSERT_OK(lease->ReadState(nullptr, driver::StateKind::kPosition));
  }
  EXPECT_EQ(log.Entries().size(), entries.size());
}

// Simulated hands are found by the same probing as real ones.
TEST(Simulated, HandsAreDiscoveredAndIdentified) {
  auto parsed = ParseSimulatedHands(*Registry(), "R2:left,T3,R7@5:left,T6:left,T8:right");
  ASSERT_OK(parsed);
  SinkLog canlog;
  auto mgr =
      NewManager(Registry(), nullptr, {.plugins = {device::SimulatedHandsPlugin(*parsed)}, .discover = Fixed({})});
  mgr->SetLogSink(canlog.Sink());
  ASSERT_OK(mgr->Initialize(nullptr));
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 5u);
  struct Want {
    const char* iface;
    const char* protocol;
    const char* model;
    const char* side;
    uint8_t node;
  } want[] = {
      {"sim0", "CAN", "R2", "left", 0},   {"sim1", "CAN", "T3", "right", 0},   {"sim2", "CANFD", "R7", "left", 5},
      {"sim3", "CANFD", "T6", "left", 0}, {"sim4", "CANFD", "T8", "right", 0},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].iface);
    EXPECT_EQ(list[i].iface, want[i].iface);
    EXPECT_EQ(list[i].idPath, base::Sprintf("sim/%d", i));
    EXPECT_EQ(list[i].backend, "sim");
    EXPECT_EQ(list[i].protocol, want[i].protocol);
    EXPECT_EQ(list[i].model, want[i].model);
    EXPECT_EQ(list[i].side, want[i].side);
    EXPECT_EQ(list[i].nodeId, want[i].node);
    EXPECT_TRUE(list[i].online);
    std::set<std::string> dirs;
    for (const auto& e : canlog.Entries()) {
      if (e.Iface == want[i].iface && e.Model.empty()) dirs.insert(e.Dir);
    }
    EXPECT_EQ(dirs, (std::set<std::string>{"RX", "TX"}));
  }
  // Reconnecting finds the same hands again on fresh buses.
  ASSERT_OK(mgr->Reinitialize(nullptr));
  auto again = mgr->List();
  ASSERT_EQ(again.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(again[i].model, want[i].model);
    EXPECT_TRUE(again[i].online);
  }
  auto lease = mgr->AcquireDriver("sim4");
  ASSERT_TRUE(lease);
  EXPECT_OK(lease->DeviceInfo(nullptr));
}

}  // namespace
}  // namespace device
