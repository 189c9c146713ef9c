// End to end on loopback: the built cloud program and a dashboard with
// simulated hands that enrols with it, relayed requests that move a hand,
// its CAN log reaching a browser stream, sharing, and a restart of the
// controller without a code.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "api/ws_client.h"
#include "base/files.h"
#include "dashboard/child.h"
#include "httpserver/http_client.h"

namespace {

using namespace std::chrono_literals;
using dashboard_test::Child;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";

class CloudEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-cloud-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto env = dashboard_test::HermeticEnv();
    env.push_back("ZELVIX_CLOUD_BOOTSTRAP_USERNAME=admin");
    env.push_back(std::string("ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=") + kPassword);
    cloud_ = std::make_unique<Child>(
        CLOUD_BIN, std::vector<std::string>{"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data"}, env, root_);
    ASSERT_TRUE(cloud_->WaitForStdout("云服务已启动", 30s)) << cloud_->Stdout();
    std::smatch m;
    std::string out = cloud_->Stdout();
    static const std::regex re(R"re("addr":"127\.0\.0\.1:([0-9]+)")re");
    ASSERT_TRUE(std::regex_search(out, m, re));
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
  }
  void TearDown() override {
    if (dashboard_) StopDashboard();
    if (cloud_) {
      cloud_->Signal(SIGTERM);
      EXPECT_EQ(cloud_->Wait(15s), 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void StartDashboard(const std::string& code) {
    std::vector<std::string> args = {"--addr",
                                     "127.0.0.1:0",
                                     "--advertise=false",
                                     "--ble-provisioning=false",
                                     "--data",
                                     root_ + "/data",
                                     "--simulate",
                                     "R2:left,T8:right",
                                     "--cloud-url",
                                     "http://127.0.0.1:" + std::to_string(port_)};
    if (!code.empty()) {
      args.push_back("--cloud-enrollment-code");
      args.push_back(code);
    }
    dashboard_ = std::make_unique<Child>(DASHBOARD_BIN, args, dashboard_test::HermeticEnv(), root_);
    ASSERT_TRUE(dashboard_->WaitForStdout("msg=设备初始化", 30s)) << dashboard_->Stdout() << dashboard_->Stderr();
  }
  void StopDashboard() {
    dashboard_->Signal(SIGTERM);
    EXPECT_EQ(dashboard_->Wait(15s), 0) << dashboard_->Stdout();
    dashboard_.reset();
  }

  testhttp::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& token = "") {
    std::string extra;
    if (!token.empty()) extra += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) extra += "Content-Type: application/json\r\n";
    return testhttp::Do(port_, method, target, body, extra);
  }
  json Data(const testhttp::Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("data") ? j["data"] : json();
  }

  // Waits until the account's device list shows a controller with the given
  // online state; its id.
  std::string WaitDevice(const std::string& token, bool online, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = Data(Do("GET", "/api/v1/devices", "", token));
      if (list.is_array() && list.size() == 1 && list[0]["online"] == online) return list[0]["id"];
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  std::string root_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> cloud_;
  std::unique_ptr<Child> dashboard_;
};

TEST_F(CloudEndToEnd, EnrolRelayWatchShareAndReconnect) {
  // Accounts: the bootstrap administrator invites an operator.
  std::string admin =
      Data(Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  ASSERT_FALSE(admin.empty());
  std::string invite = Data(Do("POST", "/api/v1/invites", "", admin))["code"];
  auto reg = Do("POST", "/api/v1/auth/register",
                json{{"username", "operator"}, {"password", kPassword}, {"inviteCode", invite}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string op = Data(reg)["token"];

  // The controller enrols with a code and appears online.
  std::string code = Data(Do("POST", "/api/v1/device-enrollments", "", admin))["code"];
  StartDashboard(code);
  std::string id = WaitDevice(admin, true);
  ASSERT_FALSE(id.empty()) << dashboard_->Stdout() << cloud_->Stdout();
  const std::string relay = "/api/v1/devices/" + id + "/relay";

  // A browser watches the controller's events.
  testws::Client browser;
  ASSERT_TRUE(
      browser.Connect(port_, "/api/v1/devices/" + id + "/events", "zelvix-cloud-v1, zelvix-cloud-token." + admin))
      << browser.error();
  auto first = browser.Read(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::parse(*first)["data"]["online"], true);

  // Relayed requests: the device list, then joints that move the hand.
  auto devices = Do("GET", relay + "/api/devices", "", admin);
  ASSERT_EQ(devices.status, 200) << devices.body;
  EXPECT_EQ(devices.headers.Get("X-Zelvix-Relay"), "cloud");
  EXPECT_EQ(Data(devices).size(), 2u) << devices.body;
  auto before = Data(Do("GET", relay + "/api/devices/sim0/state", "", admin))["values"];
  auto joints = Do("POST", relay + "/api/devices/sim0/joints", R"({"mode":"","values":[0,0.2,0.4,0.6,0.8,1]})", admin);
  ASSERT_EQ(joints.status, 200) << joints.body;
  EXPECT_EQ(joints.body, "{\"code\":0}\n");
  json after;
  for (int i = 0; i < 50; ++i) {
    after = Data(Do("GET", relay + "/api/devices/sim0/state", "", admin))["values"];
    if (after != before) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(after, before) << "the relayed joints request did not move the simulated hand";
  EXPECT_TRUE(after.is_array());

  // Its CAN frames reach the browser as canlog events.
  auto canlog = browser.ReadUntil(
      [](const std::string& m) {
        auto j = json::parse(m, nullptr, false);
        return j.is_object() && j["type"] == "canlog";
      },
      10s);
  EXPECT_TRUE(canlog.has_value());

  // Refused paths never cross.
  EXPECT_EQ(Do("GET", relay + "/api/controller/info", "", admin).status, 403);

  // Sharing gives the operator access.
  EXPECT_EQ(Do("GET", relay + "/api/devices", "", op).status, 404);
  std::string share = Data(Do("POST", "/api/v1/devices/" + id + "/shares", "", admin))["code"];
  auto claim = Do("POST", "/api/v1/device-links", json{{"code", share}}.dump(), op);
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(Do("GET", relay + "/api/devices", "", op).status, 200);

  // Restarted without a code, the controller reconnects with its stored
  // secret.
  StopDashboard();
  EXPECT_FALSE(WaitDevice(admin, false).empty());
  StartDashboard("");
  EXPECT_EQ(WaitDevice(admin, true), id) << dashboard_->Stdout();
  EXPECT_EQ(Do("GET", relay + "/api/devices", "", op).status, 200);
}

// The takeover and squatting paths, tried against a real controller: a
// member's own enrolment code, an enrolment of the id without the
// controller's key, a viewer's motion request; then the owner removes the
// controller, which forgets its link.
TEST_F(CloudEndToEnd, MembersViewersAndSquattersCannotTakeTheControllerOver) {
  std::string admin =
      Data(Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  ASSERT_FALSE(admin.empty());
  auto newUser = [&](const std::string& name) {
    std::string invite = Data(Do("POST", "/api/v1/invites", "", admin))["code"];
    auto reg = Do("POST", "/api/v1/auth/register",
                  json{{"username", name}, {"password", kPassword}, {"inviteCode", invite}}.dump());
    EXPECT_EQ(reg.status, 200) << reg.body;
    return Data(reg)["token"].get<std::string>();
  };
  std::string member = newUser("member");
  std::string viewer = newUser("viewer");

  std::string code = Data(Do("POST", "/api/v1/device-enrollments", "", admin))["code"];
  StartDashboard(code);
  std::string id = WaitDevice(admin, true);
  ASSERT_FALSE(id.empty()) << dashboard_->Stdout() << cloud_->Stdout();
  const std::string relay = "/api/v1/devices/" + id + "/relay";

  // The controller made its key beside controller.json, for itself alone,
  // in a form OpenSSL reads.
  const std::string keyPath = root_ + "/data/controller-key.pem";
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::system(("openssl pkey -in " + keyPath + " -noout 2>/dev/null").c_str()), 0);

  auto share = [&](const char* role, const std::string& token) {
    std::string c = Data(Do("POST", "/api/v1/devices/" + id + "/shares", json{{"role", role}}.dump(), admin))["code"];
    EXPECT_EQ(Do("POST", "/api/v1/device-links", json{{"code", c}}.dump(), token).status, 200);
  };
  share("control", member);
  share("view", viewer);

  // The owner's relay still reaches the real controller (its two simulated
  // hands) after each attempt.
  auto ownerStillDrives = [&] {
    auto devices = Do("GET", relay + "/api/devices", "", admin);
    EXPECT_EQ(devices.status, 200) << devices.body;
    EXPECT_EQ(Data(devices).size(), 2u) << devices.body;
  };
  auto enrolWith = [&](const std::string& token) {
    std::string c = Data(Do("POST", "/api/v1/device-enrollments", "", token))["code"];
    return Do("POST", "/api/v1/device/enroll", json{{"code", c}, {"id", id}, {"name", "Not yours"}}.dump());
  };
  // A member re-enrolling with its own code.
  auto takeover = enrolWith(member);
  EXPECT_EQ(takeover.status, 403) << takeover.body;
  ownerStillDrives();
  // Even the owner's code cannot enrol the id without the controller's key.
  auto squat = enrolWith(admin);
  EXPECT_EQ(squat.status, 403) << squat.body;
  EXPECT_EQ(json::parse(squat.body)["message"], "控制器密钥验证失败");
  ownerStillDrives();
  EXPECT_EQ(WaitDevice(admin, true, 2s), id);

  // A viewer reads and may stop, but not move or release.
  EXPECT_EQ(Do("GET", relay + "/api/devices/sim0/state", "", viewer).status, 200);
  auto joints = Do("POST", relay + "/api/devices/sim0/joints", R"({"mode":"","values":[0,0.2,0.4,0.6,0.8,1]})", viewer);
  EXPECT_EQ(joints.status, 403) << joints.body;
  EXPECT_EQ(Do("POST", relay + "/api/stop", "", viewer).status, 200);
  EXPECT_EQ(Do("DELETE", relay + "/api/stop", "", viewer).status, 403);
  EXPECT_EQ(Data(Do("GET", relay + "/api/stop", "", viewer))["engaged"], true);
  EXPECT_EQ(Do("DELETE", relay + "/api/stop", "", member).status, 200);
  EXPECT_EQ(Data(Do("GET", relay + "/api/stop", "", viewer))["engaged"], false);
  // The controller's log names the cloud user behind each such request.
  EXPECT_TRUE(dashboard_->WaitForStdout("msg=云端用户请求 user=member method=DELETE path=/api/stop", 5s))
      << dashboard_->Stdout();
  EXPECT_NE(dashboard_->Stdout().find("msg=云端用户请求 user=viewer method=POST path=/api/stop"), std::string::npos);

  // Removed by its owner: the controller hears of it and forgets the link.
  EXPECT_EQ(Do("DELETE", "/api/v1/devices/" + id, "", admin).status, 200);
  EXPECT_TRUE(dashboard_->WaitForStdout("控制器已从云端移除", 10s)) << dashboard_->Stdout();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fs::exists(root_ + "/data/cloud.json") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(root_ + "/data/cloud.json"));
  EXPECT_EQ(Data(Do("GET", "/api/v1/devices", "", member)), json::array());
}

// Removed from the cloud while it was switched off: at its next start the
// controller is told over its own link attempt. Started with a new code it
// enrols afresh; started without one it forgets the link and stays down.
TEST_F(CloudEndToEnd, AControllerRemovedWhileOfflineIsToldWhenItComesBack) {
  std::string admin =
      Data(Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  ASSERT_FALSE(admin.empty());
  const std::string state = root_ + "/data/cloud.json";
  auto enrolledThenRemovedOffline = [&](const std::string& code) {
    StartDashboard(code);
    std::string id = WaitDevice(admin, true);
    ASSERT_FALSE(id.empty()) << dashboard_->Stdout() << cloud_->Stdout();
    StopDashboard();
    ASSERT_EQ(WaitDevice(admin, false), id);
    ASSERT_EQ(Do("DELETE", "/api/v1/devices/" + id, "", admin).status, 200);
    ASSERT_TRUE(fs::exists(state));
  };

  // With a new code: the link of the account finds the old secret removed,
  // and the code enrols the controller again.
  enrolledThenRemovedOffline(Data(Do("POST", "/api/v1/device-enrollments", "", admin))["code"]);
  StartDashboard(Data(Do("POST", "/api/v1/device-enrollments", "", admin))["code"]);
  EXPECT_TRUE(dashboard_->WaitForStdout("控制器已从云端移除，以接入码重新登记", 15s)) << dashboard_->Stdout();
  EXPECT_FALSE(WaitDevice(admin, true).empty()) << dashboard_->Stdout();
  StopDashboard();

  // Without one: told at the first attempt, the state goes and nothing
  // tries again, now or at the next start.
  ASSERT_EQ(Do("DELETE", "/api/v1/devices/" + WaitDevice(admin, false), "", admin).status, 200);
  StartDashboard("");
  EXPECT_TRUE(dashboard_->WaitForStdout("控制器已从云端移除，云连接停止", 15s)) << dashboard_->Stdout();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fs::exists(state) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(state));
  std::this_thread::sleep_for(3s);  // a retry would come after about 1 s
  EXPECT_EQ(dashboard_->Stdout().find("准备重连"), std::string::npos) << dashboard_->Stdout();
  EXPECT_EQ(dashboard_->Stdout().find("云端拒绝控制器连接"), std::string::npos) << dashboard_->Stdout();
  StopDashboard();
  StartDashboard("");
  EXPECT_TRUE(dashboard_->WaitForStdout("控制器尚未登记", 15s)) << dashboard_->Stdout();
  EXPECT_EQ(Data(Do("GET", "/api/v1/devices", "", admin)), json::array());
}

// A new controller goes by the id of its key, and so does one that never
// enrolled under an id of the older form: anybody may read the id, but
// nobody can enrol it before the controller itself does.
TEST_F(CloudEndToEnd, AKeyDerivedIdCannotBeTakenBeforeItsController) {
  std::string admin =
      Data(Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  ASSERT_FALSE(admin.empty());
  std::string invite = Data(Do("POST", "/api/v1/invites", "", admin))["code"];
  std::string squatter =
      Data(Do("POST", "/api/v1/auth/register",
              json{{"username", "squatter"}, {"password", kPassword}, {"inviteCode", invite}}.dump()))["token"];
  ASSERT_FALSE(squatter.empty());
  const std::string identity = root_ + "/data/controller.json", key = root_ + "/data/controller-key.pem";
  auto storedID = [&] {
    auto text = base::ReadFile(identity);
    return text.ok() ? json::parse(*text, nullptr, false).value("id", std::string()) : std::string();
  };
  static const std::regex keyForm("k1-[a-z2-7]{26}");

  StartDashboard("");  // not enrolled: the cloud is only named
  StopDashboard();
  const std::string fresh = storedID();
  EXPECT_TRUE(std::regex_match(fresh, keyForm)) << fresh;
  EXPECT_TRUE(fs::exists(key));

  // An identity of the older form that never enrolled (no key, no link).
  auto j = json::parse(*base::ReadFile(identity));
  j["id"] = "AbCdEfGh12345678";
  ASSERT_TRUE(base::WriteFileAtomic(identity, j.dump(2) + "\n", 0600).ok());
  fs::remove(key);
  StartDashboard("");
  EXPECT_TRUE(dashboard_->WaitForStdout("控制器 ID 已改为由密钥派生", 10s)) << dashboard_->Stdout();
  StopDashboard();
  const std::string id = storedID();
  EXPECT_TRUE(std::regex_match(id, keyForm)) << id;
  EXPECT_NE(id, fresh);

  // The squatter reads the id and enrols it first: refused.
  std::string theirs = Data(Do("POST", "/api/v1/device-enrollments", "", squatter))["code"];
  auto squat = Do("POST", "/api/v1/device/enroll", json{{"code", theirs}, {"id", id}, {"name", "Mine"}}.dump());
  EXPECT_EQ(squat.status, 403) << squat.body;
  EXPECT_EQ(json::parse(squat.body, nullptr, false).value("message", ""), "控制器密钥验证失败");
  EXPECT_EQ(Data(Do("GET", "/api/v1/devices", "", squatter)), json::array());

  // The controller enrols with its owner's code and keeps its id.
  StartDashboard(Data(Do("POST", "/api/v1/device-enrollments", "", admin))["code"]);
  EXPECT_EQ(WaitDevice(admin, true), id) << dashboard_->Stdout();
  EXPECT_EQ(storedID(), id);
}

}  // namespace
