// End to end: the built dashboard program with simulated hands, driven over
// HTTP and watched over /ws on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "api/ws_client.h"
#include "dashboard/child.h"
#include "dashboard/test_certs.h"
#include "httpserver/http_client.h"

namespace {

using namespace std::chrono_literals;
using dashboard_test::Child;
using dashboard_test::TempDir;
using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr auto kStartLimit = 20s;

// Every classic model on both sides, and the three CAN FD models.
const char* const kAllHands =
    "R2:left,R2:right,R3:left,R3:right,R4:left,R4:right,R5:left,R5:right,"
    "T2:left,T2:right,T3:left,T3:right,T4:left,T4:right,R7:left,T6:right,T8:left";

struct Running {
  std::unique_ptr<Child> child;
  uint16_t port = 0;
};

// Starts the program on a free loopback port with the data directory under
// dir and waits until the device initialisation has ended.
Running Start(const TempDir& dir, const std::string& simulate) {
  std::vector<std::string> args = {"--addr", "127.0.0.1:0",        "--advertise=false", "--ble-provisioning=false",
                                   "--data", dir.path() + "/data", "--simulate",        simulate};
  Running r;
  r.child = std::make_unique<Child>(DASHBOARD_BIN, args, dashboard_test::HermeticEnv(), dir.path());
  if (!r.child->WaitForStdout("msg=设备初始化", kStartLimit)) return r;
  std::smatch m;
  const std::string out = r.child->Stdout();
  static const std::regex re("msg=控制台已启动 addr=127\\.0\\.0\\.1:([0-9]+) ");
  if (std::regex_search(out, m, re)) r.port = static_cast<uint16_t>(std::stoi(m[1]));
  return r;
}

void Stop(Running& r) {
  r.child->Signal(SIGTERM);
  auto status = r.child->Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << r.child->Stdout() << r.child->Stderr();
}

json Body(const testhttp::Response& r) { return json::parse(r.body, nullptr, false); }

std::map<std::string, json> ByIface(const json& list) {
  std::map<std::string, json> out;
  for (const auto& d : list) out[d["iface"].get<std::string>()] = d;
  return out;
}

TEST(SimulatedHandsTest, IdentifiesEveryModelAndSide) {
  TempDir dir;
  auto r = Start(dir, kAllHands);
  ASSERT_GT(r.port, 0) << r.child->Stdout() << r.child->Stderr();
  EXPECT_THAT(r.child->Stdout(), HasSubstr("msg=设备初始化完成 count=17"));
  auto list = testhttp::Do(r.port, "GET", "/api/devices");
  ASSERT_EQ(list.status, 200);
  auto devices = ByIface(Body(list)["data"]);
  ASSERT_EQ(devices.size(), 17u) << list.body;

  std::vector<std::string> entries;
  for (std::string_view rest = kAllHands; !rest.empty();) {
    size_t comma = rest.find(',');
    entries.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string iface = "sim" + std::to_string(i);
    SCOPED_TRACE(iface + " " + entries[i]);
    const std::string model = entries[i].substr(0, entries[i].find(':'));
    const std::string side = entries[i].substr(entries[i].find(':') + 1);
    const json& d = devices[iface];
    EXPECT_EQ(d["model"], model);
    EXPECT_EQ(d["detectedModel"], model);
    EXPECT_EQ(d["side"], side);
    EXPECT_EQ(d["online"], true);
    EXPECT_EQ(d["protocol"], (model == "R7" || model == "T6" || model == "T8") ? "CANFD" : "CAN");
    // Each hand answers its own identity query.
    auto info = testhttp::Do(r.port, "GET", "/api/devices/" + iface + "/info");
    EXPECT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(Body(info)["data"]["model"], model);
  }
  Stop(r);
}

TEST(SimulatedHandsTest, RoutesAndEventStream) {
  TempDir dir;
  auto r = Start(dir, "R2:left,R5:right,T8:left");
  ASSERT_GT(r.port, 0) << r.child->Stdout() << r.child->Stderr();

  testws::Client ws;
  ASSERT_TRUE(ws.Connect(r.port)) << ws.error();

  // A refresh announces the device list to the stream.
  auto refresh = testhttp::Do(r.port, "POST", "/api/devices/refresh");
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  auto devicesEvent = ws.ReadUntil([](const std::string& m) { return json::parse(m)["type"] == "devices"; });
  ASSERT_TRUE(devicesEvent);
  EXPECT_EQ(json::parse(*devicesEvent)["data"], Body(refresh)["data"]);

  // The frames of a joints request reach the stream.
  auto joints =
      testhttp::Do(r.port, "POST", "/api/devices/sim0/joints", R"({"mode":"","values":[0,0.2,0.4,0.6,0.8,1]})");
  ASSERT_EQ(joints.status, 200) << joints.body;
  EXPECT_EQ(joints.body, "{\"code\":0}\n");
  auto tx = ws.ReadUntil([](const std::string& m) {
    json j = json::parse(m);
    // Frames of the refresh's re-identification may still be on their way;
    // those of the joints request carry the identified model.
    return j["type"] == "canlog" && j["data"]["iface"] == "sim0" && j["data"]["dir"] == "TX" &&
           j["data"].value("model", "") == "R2";
  });
  ASSERT_TRUE(tx);
  json entry = json::parse(*tx)["data"];
  EXPECT_EQ(entry["model"], "R2");
  EXPECT_TRUE(entry.contains("time") && entry.contains("id") && entry.contains("dlc") && entry.contains("data"));

  struct Case {
    std::string label, method, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"speed", "POST", "/api/devices/sim0/speed", R"({"values":[1,1,1,1,1,1]})", 200},
      {"torque classic", "POST", "/api/devices/sim0/torque", R"({"values":[1,1,1,1,1,1]})", 200},
      {"CAN command on a CAN FD hand", "POST", "/api/devices/sim2/can-commands/position", R"({"operation":"read"})",
       501},
      {"state", "GET", "/api/devices/sim0/state", "", 200},
      {"state kind", "GET", "/api/devices/sim2/state?kind=temperature", "", 200},
      {"state write on T8", "POST", "/api/devices/sim2/state",
       R"({"kind":"torque","offset":0,"values":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})", 200},
      {"state write not writable", "POST", "/api/devices/sim2/state", R"({"kind":"position","values":[1]})", 405},
      {"tactile", "GET", "/api/devices/sim0/tactile?finger=abc", "", 200},
      {"info", "GET", "/api/devices/sim2/info", "", 200},
      {"can command read", "POST", "/api/devices/sim0/can-commands/position", R"({"operation":"read"})", 200},
      {"can command bad operation", "POST", "/api/devices/sim0/can-commands/position", R"({"operation":"READ"})", 400},
      {"home without support", "POST", "/api/devices/sim0/home", "", 501},
      {"unknown device", "POST", "/api/devices/can9/joints", R"({"values":[1]})", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto resp = testhttp::Do(r.port, c.method, c.target, c.body);
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    EXPECT_EQ(Body(resp)["code"], c.status == 200 ? 0 : 1);
  }
  Stop(r);
}

TEST(SimulatedHandsTest, OverrideSurvivesRestart) {
  TempDir dir;
  {
    auto r = Start(dir, "T3:left");
    ASSERT_GT(r.port, 0) << r.child->Stdout();
    auto put = testhttp::Do(r.port, "PUT", "/api/devices/sim0/configuration", R"({"model":"T3","side":"right"})");
    ASSERT_EQ(put.status, 200) << put.body;
    Stop(r);
  }
  auto r = Start(dir, "T3:left");
  ASSERT_GT(r.port, 0) << r.child->Stdout();
  auto list = testhttp::Do(r.port, "GET", "/api/devices");
  json d = Body(list)["data"][0];
  EXPECT_EQ(d["side"], "right") << list.body;
  EXPECT_EQ(d["detectedSide"], "left");
  EXPECT_EQ(d["override"]["side"], "right");
  Stop(r);
}

// Two reinit requests at once: one runs, the other is refused with 409
// without waiting. Several hands make the operation last long enough to
// overlap; a few rounds rule out an unlucky schedule.
TEST(SimulatedHandsTest, ConcurrentReinitIsRefused) {
  TempDir dir;
  auto r = Start(dir, kAllHands);
  ASSERT_GT(r.port, 0) << r.child->Stdout();
  bool sawConflict = false;
  for (int round = 0; round < 5 && !sawConflict; ++round) {
    auto first = std::async(std::launch::async, [&] { return testhttp::Do(r.port, "POST", "/api/devices/reinit"); });
    std::this_thread::sleep_for(20ms);
    auto second = testhttp::Do(r.port, "POST", "/api/devices/reinit");
    auto firstResp = first.get();
    EXPECT_EQ(firstResp.status, 200) << firstResp.body;
    if (second.status == 409) {
      sawConflict = true;
      EXPECT_THAT(Body(second)["message"].get<std::string>(), HasSubstr("设备连接失败: 设备连接操作仍在执行"));
    } else {
      EXPECT_EQ(second.status, 200) << second.body;
    }
  }
  EXPECT_TRUE(sawConflict);
  // Afterwards every hand is back.
  auto list = testhttp::Do(r.port, "GET", "/api/devices");
  EXPECT_EQ(Body(list)["data"].size(), 17u);
  Stop(r);
}

// A WebSocket client that never reads must not hold up the device traffic:
// every request still completes far inside the 5 s write limit that a
// blocked producer would have waited for.
TEST(SimulatedHandsTest, StalledEventClientDoesNotSlowDeviceTraffic) {
  TempDir dir;
  auto r = Start(dir, "R2:left");
  ASSERT_GT(r.port, 0) << r.child->Stdout();
  testhttp::Conn stalled(r.port);
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(
      stalled.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  testws::Client watcher;
  ASSERT_TRUE(watcher.Connect(r.port)) << watcher.error();

  testhttp::Conn conn(r.port);
  auto worst = std::chrono::steady_clock::duration::zero();
  const std::string body = R"({"mode":"","values":[0.5,0.5,0.5,0.5,0.5,0.5]})";
  for (int i = 0; i < 400; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send("POST /api/devices/sim0/joints HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    auto resp = conn.Read();
    ASSERT_TRUE(resp.ok);
    ASSERT_EQ(resp.status, 200) << resp.body;
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(worst, 2s);
  // The reading client still gets the frames.
  auto tx = watcher.ReadUntil([](const std::string& m) { return m.find("\"canlog\"") != std::string::npos; });
  EXPECT_TRUE(tx);
  Stop(r);
}

}  // namespace
