// The built controller against the scripted cloud: enrolment from the
// command line, the state file, a relayed device list, the CAN log events,
// an orderly shutdown, and a restart that reconnects without a code.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cloudclient/scripted_cloud.h"
#include "dashboard/child.h"
#include "dashboard/test_certs.h"

namespace cloudtest {
namespace {

using namespace std::chrono_literals;
using dashboard_test::Child;
using dashboard_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLimit = 15000ms;
constexpr const char* kSecretSeen = "device-secret-from-the-cloud";

std::unique_ptr<Child> StartDashboard(const TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--addr", "127.0.0.1:0",        "--advertise=false", "--ble-provisioning=false",
                                   "--data", dir.path() + "/data", "--simulate",        "R2:left"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Child>(DASHBOARD_BIN, args, dashboard_test::HermeticEnv(), dir.path());
}

cloudprotocol::Message Get(const std::string& id, const std::string& path) {
  cloudprotocol::Message m;
  m.type = "request";
  m.id = id;
  m.method = "GET";
  m.path = path;
  return m;
}

TEST(DashboardCloudLink, EnrolsRelaysStreamsAndReconnectsAfterRestart) {
  TempDir dir;
  ScriptedCloud cloud;
  cloud.SetEnrollAnswer({200, std::string(R"({"code":0,"data":{"secret":")") + kSecretSeen + "\"}}"});

  auto c = StartDashboard(dir, {"--cloud-url", cloud.URL(), "--cloud-enrollment-code", "ENROL-1"});
  ASSERT_TRUE(c->WaitForStdout("控制器已连接云服务", kLimit)) << c->Stdout();
  EXPECT_THAT(c->Stdout(), HasSubstr("控制器已完成云端登记"));
  ASSERT_EQ(cloud.Enrolls().size(), 1u);
  EXPECT_THAT(cloud.Enrolls()[0].body, HasSubstr("\"code\":\"ENROL-1\""));

  const std::string statePath = dir.path() + "/data/cloud.json";
  struct stat st {};
  ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(*base::ReadFile(statePath), HasSubstr(kSecretSeen));

  auto conn = cloud.WaitConnection(kLimit);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->handshake().headers.Get("Authorization"), std::string("Bearer ") + kSecretSeen);

  // The relayed device list shows the simulated hand once it is identified.
  nlohmann::json devices;
  for (int i = 0; i < 100; ++i) {
    conn->SendMessage(Get("d" + std::to_string(i), "/api/devices"));
    auto resp = conn->NextOfType("response", 10s);
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 200) << resp->error << resp->body;
    EXPECT_EQ(resp->headers["Content-Type"], std::vector<std::string>{"application/json; charset=utf-8"});
    auto env = nlohmann::json::parse(resp->body);
    ASSERT_EQ(env["code"], 0);
    devices = env["data"];
    if (devices.is_array() && !devices.empty() && devices[0].value("model", "") == "R2") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(devices.is_array() && !devices.empty()) << devices.dump();
  EXPECT_EQ(devices[0]["model"], "R2");
  const std::string iface = devices[0]["iface"];

  // The controller's own routes stay out of reach.
  conn->SendMessage(Get("pair", "/api/controller/pairing-code"));
  auto refused = conn->NextOfType("response", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "云端请求路径未获允许");

  // Reading the hand's state makes CAN traffic, which comes back as events.
  conn->SendMessage(Get("state", "/api/devices/" + iface + "/state"));
  bool sawCanlog = false;
  for (int i = 0; i < 2000 && !sawCanlog; ++i) {
    auto ev = conn->NextOfType("event", 10s);
    ASSERT_TRUE(ev);
    auto e = nlohmann::json::parse(ev->event);
    if (e["type"] == "canlog") {
      sawCanlog = true;
      EXPECT_EQ(e["data"]["iface"], iface);
      EXPECT_TRUE(e["data"].contains("dir"));
    }
  }
  EXPECT_TRUE(sawCanlog);

  c->Signal(SIGTERM);
  auto status = c->Wait(kLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << c->Stdout();
  EXPECT_TRUE(conn->WaitClosed(5s));
  EXPECT_THAT(c->Stdout(), Not(HasSubstr(kSecretSeen)));

  // Restarted without address or code: the state file is enough.
  auto again = StartDashboard(dir, {});
  ASSERT_TRUE(again->WaitForStdout("控制器已连接云服务", kLimit)) << again->Stdout();
  auto conn2 = cloud.WaitConnection(kLimit);
  ASSERT_TRUE(conn2);
  EXPECT_EQ(cloud.Enrolls().size(), 1u);
  conn2->SendMessage(Get("again", "/api/models"));
  auto models = conn2->NextOfType("response", 10s);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  again->Signal(SIGTERM);
  ASSERT_TRUE(again->Wait(kLimit));
  EXPECT_THAT(again->Stdout(), Not(HasSubstr(kSecretSeen)));
}

TEST(DashboardCloudLink, FailedEnrolmentIsAWarning) {
  TempDir dir;
  ScriptedCloud cloud;
  cloud.SetEnrollAnswer({200, R"({"code":1,"message":"设备接入码无效或已过期"})"});
  auto c = StartDashboard(dir, {"--cloud-url", cloud.URL(), "--cloud-enrollment-code", "stale"});
  ASSERT_TRUE(c->WaitForStdout("控制台已启动", kLimit)) << c->Stdout();
  EXPECT_THAT(c->Stdout(),
              HasSubstr("level=WARN msg=\"云连接未启动，可通过 BLE 或启动参数重试\" err=设备接入码无效或已过期"));
  c->Signal(SIGTERM);
  auto status = c->Wait(kLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/cloud.json"));
}

}  // namespace
}  // namespace cloudtest
