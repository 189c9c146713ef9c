// The /api/devices routes against a real device manager holding simulated
// hands (an R2 on sim0 and a T8 on sim1), served on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/hub.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/threads.h"
#include "config/descriptors.h"
#include "device/device.h"
#include "device/simulate.h"
#include "httpserver/http_client.h"
#include "motion/motion.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testhttp::RunningServer;
using ::testing::HasSubstr;

base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

model::RegistryPtr Catalogue() {
  auto reg = config::LoadRegistry();
  EXPECT_OK(reg);
  return reg.ok() ? *reg : nullptr;
}

// Discovery that finds no hardware; while `hold` is set it waits (bounded)
// until released, so a connection operation can be kept running.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool entered = false;

  device::DiscoverFunc Discover() {
    return [this](const base::ContextPtr&, const std::vector<std::string>&, const std::string&,
                  const device::StageReporter&) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lk, 8s, [&] { return !hold; });
      return device::Discovery{};
    };
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  bool WaitEntered(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return entered; });
  }
};

class DeviceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = Catalogue();
    ASSERT_TRUE(reg_);
    dir_ = std::filesystem::temp_directory_path() /
           ("api-devices-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    mgr_ = device::NewManager(reg_, QuietLog(),
                              {.configurationPath = (dir_ / "device-overrides.json").string(),
                               .plugins = {device::SimulatedHandsPlugin({{"R2", "left"}, {"T8", "right"}})},
                               .discover = gate_.Discover()});
    ASSERT_OK(mgr_->Initialize(base::Context::Background()));
    api_ = api::NewServer({.registry = reg_,
                           .devices = mgr_,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(mgr_, QuietLog()),
                           .log = QuietLog()});
    mgr_->SetLogSink(api_->LogSink());
    httpserver::ServerOptions o;
    o.handler = api_->Handler();
    o.log = QuietLog();
    server_ = std::make_unique<RunningServer>(std::move(o));
  }
  void TearDown() override {
    gate_.Release();
    server_.reset();
    if (mgr_) mgr_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  testhttp::Response Do(std::string_view method, std::string_view target, std::string_view body = "") {
    return testhttp::Do(server_->port(), method, target, body);
  }
  static json Body(const testhttp::Response& r) { return json::parse(r.body, nullptr, false); }

  static inline int counter_ = 0;
  Gate gate_;
  std::filesystem::path dir_;
  model::RegistryPtr reg_;
  device::ManagerPtr mgr_;
  api::ServerPtr api_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(DeviceRoutesTest, ListsTheSimulatedHands) {
  auto r = Do("GET", "/api/devices");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  json b = Body(r);
  ASSERT_EQ(b["code"], 0);
  ASSERT_EQ(b["data"].size(), 2u) << r.body;
  EXPECT_EQ(b["data"][0]["iface"], "sim0");
  EXPECT_EQ(b["data"][0]["model"], "R2");
  EXPECT_EQ(b["data"][0]["side"], "left");
  EXPECT_EQ(b["data"][0]["protocol"], "CAN");
  EXPECT_EQ(b["data"][0]["online"], true);
  EXPECT_EQ(b["data"][1]["iface"], "sim1");
  EXPECT_EQ(b["data"][1]["model"], "T8");
  EXPECT_EQ(b["data"][1]["protocol"], "CANFD");
}

// Every driver route names the missing device in its 404.
TEST_F(DeviceRoutesTest, UnknownDeviceOnEveryRoute) {
  struct Case {
    std::string method, target, body, message;
  };
  const std::string nf = "设备不存在或未识别: nope";
  const Case cases[] = {
      {"POST", "/api/devices/nope/joints", R"({"values":[0.5]})", nf},
      {"POST", "/api/devices/nope/speed", R"({"values":[0.5]})", nf},
      {"POST", "/api/devices/nope/torque", R"({"values":[0.5]})", nf},
      {"POST", "/api/devices/nope/enable", "", nf},
      {"POST", "/api/devices/nope/disable", "", nf},
      {"POST", "/api/devices/nope/clear-errors", "", nf},
      {"POST", "/api/devices/nope/home", "", nf},
      {"GET", "/api/devices/nope/state", "", nf},
      {"POST", "/api/devices/nope/state", R"({"kind":"torque","offset":0,"values":[1]})", nf},
      {"GET", "/api/devices/nope/tactile", "", nf},
      {"GET", "/api/devices/nope/info", "", nf},
      {"POST", "/api/devices/nope/can-commands/position", R"({"operation":"read"})", nf},
      {"POST", "/api/devices/nope/can-commands/position", R"({"operation":"write","values":[1]})", nf},
      {"DELETE", "/api/devices/nope/configuration", "", "设备不存在: nope"},
      {"PUT", "/api/devices/nope/configuration", R"({"model":"R2","side":"left"})", "设备不存在: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Do(c.method, c.target, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Body(r)["message"], c.message) << r.body;
  }
}

// Statuses and answers of the commands on the two hands.
TEST_F(DeviceRoutesTest, CommandsAnswerWithTheirStatuses) {
  struct Case {
    std::string label, method, target, body;
    int status;
    std::string message;  // checked when non-empty
  };
  const Case cases[] = {
      {"joints", "POST", "/api/devices/sim0/joints", R"({"mode":"","values":[0.1,0.2,0.3,0.4,0.5,0.6]})", 200, ""},
      {"speed", "POST", "/api/devices/sim0/speed", R"({"values":[0.5,0.5,0.5,0.5,0.5,0.5]})", 200, ""},
      {"torque", "POST", "/api/devices/sim0/torque", R"({"values":[0.5,0.5,0.5,0.5,0.5,0.5]})", 200, ""},
      {"clear errors", "POST", "/api/devices/sim0/clear-errors", "", 200, ""},
      {"home without support (through the motion path)", "POST", "/api/devices/sim0/home", "", 501,
       "该型号不支持此操作"},
      {"extra key", "POST", "/api/devices/sim0/speed", R"({"values":[1],"x":1})", 400,
       "请求体无效: json: unknown field \"x\""},
      {"empty body", "POST", "/api/devices/sim0/joints", "", 400, "请求体无效: EOF"},
      {"wrong type", "POST", "/api/devices/sim0/joints", R"({"values":"a"})", 400, ""},
      {"state kind missing, even for an unknown device", "POST", "/api/devices/nope/state",
       R"({"kind":"","values":[1]})", 400, "缺少状态 kind"},
      {"state write on a classic hand", "POST", "/api/devices/sim0/state",
       R"({"kind":"position","offset":0,"values":[1]})", 501, "该型号不支持此操作"},
      {"state kind not writable", "POST", "/api/devices/sim1/state", R"({"kind":"position","offset":0,"values":[1]})",
       405, "该状态不可写"},
      {"state kind not declared", "POST", "/api/devices/sim1/state", R"({"kind":"bogus","offset":0,"values":[1]})", 405,
       "该状态不可写"},
      {"state read of a kind no model has", "GET", "/api/devices/sim0/state?kind=pressure", "", 501,
       "该型号不支持此操作"},
      {"state read of a kind in another letter case", "GET", "/api/devices/sim1/state?kind=Speed", "", 501,
       "该型号不支持此操作"},
      {"state offset below 0", "POST", "/api/devices/sim1/state", R"({"kind":"torque","offset":-1,"values":[1]})", 400,
       "状态写入 offset/values 超出关节范围"},
      {"state values empty", "POST", "/api/devices/sim1/state", R"({"kind":"torque","offset":0,"values":[]})", 400,
       "状态写入 offset/values 超出关节范围"},
      // Any JSON integer is an offset; one past the joints is out of range,
      // however large.
      {"state offset past 32 bits", "POST", "/api/devices/sim1/state",
       R"({"kind":"torque","offset":4294967296,"values":[1]})", 400, "状态写入 offset/values 超出关节范围"},
      {"state offset past 64 bits", "POST", "/api/devices/sim1/state",
       R"({"kind":"torque","offset":100000000000000000000,"values":[1]})", 400, "状态写入 offset/values 超出关节范围"},
      {"state offset not an integer", "POST", "/api/devices/sim1/state",
       R"({"kind":"torque","offset":1.5,"values":[1]})", 400,
       "请求体无效: json: cannot unmarshal number 1.5 into Go struct field stateWriteReq.offset of type int"},
      {"state one value past the joints", "POST", "/api/devices/sim1/state",
       R"({"kind":"torque","offset":1,"values":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})", 400,
       "状态写入 offset/values 超出关节范围"},
      {"state as many values as joints", "POST", "/api/devices/sim1/state",
       R"({"kind":"torque","offset":0,"values":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})", 200, ""},
      {"CAN command operation in upper case", "POST", "/api/devices/sim0/can-commands/position",
       R"({"operation":"READ"})", 400, "operation 必须为 read 或 write"},
      {"CAN command on a CAN FD hand", "POST", "/api/devices/sim1/can-commands/position", R"({"operation":"read"})",
       501, "该型号不支持此操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Do(c.method, c.target, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    json b = Body(r);
    EXPECT_EQ(b["code"], c.status == 200 ? 0 : 1) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"code\":0}\n");
    }
    if (!c.message.empty()) {
      EXPECT_EQ(b["message"], c.message);
    }
  }
}

TEST_F(DeviceRoutesTest, ReadsAnswerWithData) {
  // State: "position" when no kind is given, one value per joint.
  auto st = Do("GET", "/api/devices/sim0/state");
  ASSERT_EQ(st.status, 200) << st.body;
  json s = Body(st)["data"];
  EXPECT_EQ(s["kind"], "position");
  EXPECT_EQ(s["values"].size(), 6u);
  auto torque = Do("GET", "/api/devices/sim0/state?kind=torque");
  ASSERT_EQ(torque.status, 200) << torque.body;
  EXPECT_EQ(Body(torque)["data"]["kind"], "torque");

  // Tactile: a finger that is not a number reads finger 0.
  auto t0 = Do("GET", "/api/devices/sim0/tactile?finger=0");
  auto tabc = Do("GET", "/api/devices/sim0/tactile?finger=abc");
  ASSERT_EQ(t0.status, 200) << t0.body;
  ASSERT_EQ(tabc.status, 200) << tabc.body;
  EXPECT_EQ(Body(t0)["data"]["finger"], Body(tabc)["data"]["finger"]);

  auto info = Do("GET", "/api/devices/sim1/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(Body(info)["data"]["model"], "T8");

  // A function-code read answers with the command result.
  auto cmd = Do("POST", "/api/devices/sim0/can-commands/position", R"({"operation":"read"})");
  ASSERT_EQ(cmd.status, 200) << cmd.body;
  json res = Body(cmd)["data"];
  EXPECT_TRUE(res.is_object());
  EXPECT_FALSE(res.empty());
}

TEST_F(DeviceRoutesTest, JointsReachTheCANLogSubscribers) {
  auto sub = api_->SubscribeEvents(1024);
  auto r = Do("POST", "/api/devices/sim0/joints", R"({"mode":"","values":[0.1,0.2,0.3,0.4,0.5,0.6]})");
  ASSERT_EQ(r.status, 200) << r.body;
  bool sawTX = false;
  while (auto e = sub.queue->PopFor(1s)) {
    if (!e.ok()) break;
    if (e->type != "canlog") continue;
    EXPECT_EQ(e->data["iface"], "sim0");
    EXPECT_EQ(e->data["model"], "R2");
    if (e->data["dir"] == "TX") {
      sawTX = true;
      break;
    }
  }
  EXPECT_TRUE(sawTX);
  sub.unsubscribe();
}

// A subscriber that has turned CAN log off (the cloud link while it is
// down) is no reason to build a log entry per frame; other events still
// reach it, and the count stays right however it ends.
TEST_F(DeviceRoutesTest, ASubscriberWithoutCANLogIsNoReasonToLogFrames) {
  auto listening = api_->LogListening();
  ASSERT_FALSE(listening());
  auto sub = api_->SubscribeEvents(1024);
  EXPECT_TRUE(listening());
  sub.wantCANLog(false);
  sub.wantCANLog(false);  // twice counts once
  EXPECT_FALSE(listening());

  ASSERT_EQ(Do("POST", "/api/devices/sim0/joints", R"({"mode":"","values":[0.1,0.2,0.3,0.4,0.5,0.6]})").status, 200);
  ASSERT_EQ(Do("PUT", "/api/devices/sim0/configuration", R"({"model":"R2","side":"right"})").status, 200);
  bool sawDevices = false;
  while (auto e = sub.queue->PopFor(500ms)) {
    if (!e.ok()) break;
    EXPECT_NE(e->type, "canlog");
    sawDevices = sawDevices || e->type == "devices";
  }
  EXPECT_TRUE(sawDevices);
  ASSERT_EQ(Do("DELETE", "/api/devices/sim0/configuration").status, 200);

  sub.wantCANLog(true);
  EXPECT_TRUE(listening());
  sub.wantCANLog(false);
  sub.unsubscribe();     // ended while off
  sub.wantCANLog(true);  // after the end: nothing
  EXPECT_FALSE(listening());
  auto other = api_->SubscribeEvents(16);
  EXPECT_TRUE(listening());
  other.unsubscribe();
  EXPECT_FALSE(listening());
}

TEST_F(DeviceRoutesTest, ConfigurationOverridesAndResets) {
  auto sub = api_->SubscribeEvents(16);
  auto put = Do("PUT", "/api/devices/sim0/configuration", R"({"model":"R2","side":"right"})");
  ASSERT_EQ(put.status, 200) << put.body;
  json list = Body(put)["data"];
  EXPECT_EQ(list[0]["side"], "right");
  EXPECT_EQ(list[0]["detectedSide"], "left");
  EXPECT_EQ(list[0]["override"]["side"], "right");
  // The change is announced with the same list.
  auto e = sub.queue->PopFor(2s);
  ASSERT_OK(e);
  EXPECT_EQ(e->type, "devices");
  EXPECT_EQ(json::parse(e->data.dump()), list);

  auto bad = Do("PUT", "/api/devices/sim0/configuration", R"({"model":"NOPE","side":"left"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  auto badKey = Do("PUT", "/api/devices/sim0/configuration", R"({"model":"R2","side":"left","x":1})");
  EXPECT_EQ(badKey.status, 400) << badKey.body;

  auto del = Do("DELETE", "/api/devices/sim0/configuration");
  ASSERT_EQ(del.status, 200) << del.body;
  json after = Body(del)["data"];
  EXPECT_EQ(after[0]["side"], "left");
  EXPECT_FALSE(after[0].contains("override"));
  sub.unsubscribe();
}

TEST_F(DeviceRoutesTest, RefreshAnswersTheListAndBroadcastsIt) {
  auto sub = api_->SubscribeEvents(16);
  auto r = Do("POST", "/api/devices/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"].size(), 2u);
  // Re-identification frames come first, as "canlog" events.
  std::optional<events::Event> devices;
  while (auto e = sub.queue->PopFor(2s)) {
    if (!e.ok()) break;
    if (e->type == "devices") {
      devices = *e;
      break;
    }
    EXPECT_EQ(e->type, "canlog");
  }
  ASSERT_TRUE(devices);
  EXPECT_EQ(json::parse(devices->data.dump()), Body(r)["data"]);
  sub.unsubscribe();
}

// A second refresh or reinit while one runs is refused at once, not queued.
TEST_F(DeviceRoutesTest, SecondConnectionOperationIsRefused) {
  {
    std::lock_guard lk(gate_.mu);
    gate_.hold = true;
    gate_.entered = false;
  }
  auto first = std::async(std::launch::async, [&] { return Do("POST", "/api/devices/reinit"); });
  ASSERT_TRUE(gate_.WaitEntered(5s));
  for (const char* path : {"/api/devices/reinit", "/api/devices/refresh"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto second = Do("POST", path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // refused without waiting for the first
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(Body(second)["message"], "设备连接失败: " + device::ErrConnectionBusy.Text());
  }
  gate_.Release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto r = first.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"].size(), 2u);
  // Free again once the first has ended.
  auto again = Do("POST", "/api/devices/refresh");
  EXPECT_EQ(again.status, 200) << again.body;
}

// A refresh whose background task cannot start fails with 500 and gives
// the busy flag back: the next refresh runs.
TEST_F(DeviceRoutesTest, RefusedTaskStartClearsTheBusyFlag) {
  base::FailThreadStartsForTesting(1);
  auto failed = Do("POST", "/api/devices/refresh");
  base::FailThreadStartsForTesting(0);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_THAT(Body(failed)["message"].get<std::string>(), ::testing::StartsWith("设备连接失败: 启动线程失败"));
  auto again = Do("POST", "/api/devices/refresh");
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST(DeviceRoutesWithoutManagerTest, NoDevices) {
  auto reg = Catalogue();
  auto api = api::NewServer({.registry = reg,
                             .events = api::hub::New(QuietLog()),
                             .motion = motion::Arbiter::New(nullptr, QuietLog()),
                             .log = QuietLog()});
  httpserver::ServerOptions o;
  o.handler = api->Handler();
  o.log = QuietLog();
  RunningServer server(std::move(o));
  auto list = testhttp::Do(server.port(), "GET", "/api/devices");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"code\":0,\"data\":[]}\n");
  auto joints = testhttp::Do(server.port(), "POST", "/api/devices/can0/joints", R"({"values":[1]})");
  EXPECT_EQ(joints.status, 404);
  auto reinit = testhttp::Do(server.port(), "POST", "/api/devices/reinit");
  EXPECT_EQ(reinit.status, 503);
}

}  // namespace
