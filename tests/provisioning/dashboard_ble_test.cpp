// End to end over the air, without Bluetooth: the built controller on a
// private bus with the stand-in BlueZ, the built cloud on loopback, and a
// fake nmcli on PATH. A scripted phone reads the information document,
// writes a fragmented request, follows the status notifications to
// "complete", and the controller turns up online in the cloud. At shutdown
// the adapter gets its settings back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sdbus-c++/sdbus-c++.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "dashboard/child.h"
#include "httpserver/http_client.h"
#include "provisioning/fake_bluez.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using dashboard_test::Child;
using json = nlohmann::json;
using provtest::Bytes;
using provtest::FakeBluez;
using provtest::PrivateBus;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kWiFiPassword = "s3cret wifi pass";

// A file that does not exist reads as an empty string, so a step that never ran shows up as a
// failed comparison and not as an exception.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class BLEEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-ble-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;

    // The cloud the phone points the controller at.
    auto env = dashboard_test::HermeticEnv();
    env.push_back("ZELVIX_CLOUD_BOOTSTRAP_USERNAME=admin");
    env.push_back(std::string("ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=") + kPassword);
    cloud_ = std::make_unique<Child>(
        CLOUD_BIN, std::vector<std::string>{"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data"}, env, root_);
    ASSERT_TRUE(cloud_->WaitForStdout("云服务已启动", 30s)) << cloud_->Stdout();
    std::smatch m;
    std::string out = cloud_->Stdout();
    static const std::regex re(R"re("addr":"127\.0\.0\.1:([0-9]+)")re");
    ASSERT_TRUE(std::regex_search(out, m, re)) << out;
    cloudPort_ = static_cast<uint16_t>(std::stoi(m[1]));

    // A NetworkManager client that records what it was asked.
    fs::create_directories(root_ + "/bin");
    const std::string nmcli = root_ + "/bin/nmcli";
    std::ofstream(nmcli) << "#!/bin/sh\n"
                         << "printf '%s\\n' \"$@\" > '" << root_ << "/nmcli.args'\n"
                         << "cat > '" << root_ << "/nmcli.stdin'\n"
                         << "echo 'Device wlan0 successfully activated'\n";
    ::chmod(nmcli.c_str(), 0755);

    auto bus = PrivateBus::Start();
    ASSERT_OK(bus);
    bus_ = std::move(*bus);
    auto bluez = FakeBluez::Start(bus_->address(), provtest::FakeBluezOptions{});
    ASSERT_OK(bluez);
    bluez_ = std::move(*bluez);
  }

  void TearDown() override {
    if (dashboard_) {
      dashboard_->Signal(SIGTERM);
      dashboard_->Wait(15s);
    }
    if (cloud_) {
      cloud_->Signal(SIGTERM);
      EXPECT_EQ(cloud_->Wait(15s), 0);
    }
    bluez_.reset();
    bus_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  testhttp::Response Cloud(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::string& token = "") {
    // Header lines are passed on as raw text, so each one has to bring its own CRLF.
    std::string extra;
    if (!token.empty()) extra += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) extra += "Content-Type: application/json\r\n";
    return testhttp::Do(cloudPort_, method, target, body, extra);
  }
  // Unwraps the "data" member of a reply. A body that is not JSON, is not an object or has no such
  // member gives a null value, because parse is told not to throw.
  static json Data(const testhttp::Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("data") ? j["data"] : json();
  }

  void StartDashboard() {
    std::vector<std::string> env;
    for (auto& e : dashboard_test::HermeticEnv()) {
      if (e.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0) continue;
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + root_ + "/bin:" + e.substr(5);
      env.push_back(e);
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address());
    dashboard_ = std::make_unique<Child>(
        DASHBOARD_BIN,
        std::vector<std::string>{"--addr", "127.0.0.1:0", "--advertise=false", "--data", root_ + "/data", "--simulate",
                                 "R2:left", "--ble-window", "90s"},
        env, root_);
    ASSERT_TRUE(dashboard_->WaitForStdout("BLE 配网已开放", 30s)) << dashboard_->Stdout();
  }

  std::string root_;
  uint16_t cloudPort_ = 0;
  std::unique_ptr<Child> cloud_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeBluez> bluez_;
  // Null until StartDashboard runs, and null again once the test has done its own shutdown, in
  // which case TearDown skips it.
  std::unique_ptr<Child> dashboard_;
};

TEST_F(BLEEndToEnd, APhoneProvisionsTheControllerOverTheAir) {
  std::string admin =
      Data(Cloud("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  ASSERT_FALSE(admin.empty());
  std::string code = Data(Cloud("POST", "/api/v1/device-enrollments", "", admin))["code"];
  ASSERT_FALSE(code.empty());

  StartDashboard();
  ASSERT_TRUE(bluez_->WaitForCall("RegisterAdvertisement " + bluez_->AppRoot() + "/advertisement0", 10s))
      << ::testing::PrintToString(bluez_->Calls()) << dashboard_->Stdout();
  EXPECT_TRUE(bluez_->Powered());
  EXPECT_TRUE(bluez_->Pairable());
  EXPECT_EQ(bluez_->PairableTimeout(), 90u);

  // The phone reads who it talks to; the advertised name ends with the id.
  auto info = bluez_->ReadValue("service0/char0", std::nullopt);
  ASSERT_OK(info);
  json doc = json::parse(Text(*info));
  std::string id = doc["controllerId"];
  EXPECT_EQ(doc["protocol"], 1);
  EXPECT_EQ(doc["cloudConfigured"], false);
  std::string bare;
  for (char c : id)
    if (c != '-') bare += c;
  ASSERT_GE(bare.size(), 4u);
  EXPECT_EQ(bluez_->Advertisement()["LocalName"], "ZH-" + bare.substr(bare.size() - 4));

  auto watch = bluez_->WatchStatus();
  ASSERT_OK(watch);
  ASSERT_OK(bluez_->CallCharacteristic("service0/char2", "StartNotify"));

  // The request in 20-byte fragments, as a phone with a small MTU sends it.
  const std::string request = json{
      {"cloudUrl", "http://127.0.0.1:" + std::to_string(cloudPort_)},
      {"enrollmentCode", code},
      {"wifiSsid", "lab-net"},
      {"wifiPassword",
       kWiFiPassword}}.dump();
  ASSERT_OK(bluez_->WriteValue("service0/char1", Bytes{0x01}, std::nullopt));
  for (size_t at = 0; at < request.size(); at += 20) {
    Bytes packet{0x02};
    const std::string part = request.substr(at, 20);
    packet.insert(packet.end(), part.begin(), part.end());
    ASSERT_OK(bluez_->WriteValue("service0/char1", packet, std::nullopt));
  }
  ASSERT_OK(bluez_->WriteValue("service0/char1", Bytes{0x03}, std::nullopt));

  // The notifications, in order, until the request is done.
  std::vector<std::string> states;
  auto deadline = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = watch->values->PopFor(1s);
    if (!v) continue;
    // Each notification fits one ATT notification at MTU 23 on its own.
    EXPECT_LE(v->size(), 20u) << Text(*v);
    json st = json::parse(Text(*v), nullptr, false);
    ASSERT_TRUE(st.is_array() && st.size() == 2 && st[0].is_string()) << Text(*v);
    std::string s = st[0].get<std::string>();
    if (states.empty() || states.back() != s) states.push_back(s);
    if (s == "complete" || s == "error") break;
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "complete") << ::testing::PrintToString(states) << dashboard_->Stdout();
  std::vector<std::string> tail(std::find(states.begin(), states.end(), "receiving"), states.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"receiving", "network", "enrolling", "complete"}))
      << ::testing::PrintToString(states);

  // The whole status document is a read away.
  auto status = bluez_->ReadValue("service0/char2", std::nullopt);
  ASSERT_OK(status);
  EXPECT_EQ(Text(*status), R"({"state":"complete"})");

  // Wi-Fi went through nmcli, the password only on its standard input.
  EXPECT_EQ(Slurp(root_ + "/nmcli.args"), "--ask\n--wait\n45\ndevice\nwifi\nconnect\nlab-net\n");
  EXPECT_EQ(Slurp(root_ + "/nmcli.stdin"), std::string(kWiFiPassword) + "\n");

  // Enrolled: the cloud lists the controller online, and it says so too.
  bool online = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !online && std::chrono::steady_clock::now() < until;) {
    auto list = Data(Cloud("GET", "/api/v1/devices", "", admin));
    online = list.is_array() && list.size() == 1 && list[0]["id"] == id && list[0]["online"] == true;
    if (!online) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(online) << cloud_->Stdout() << dashboard_->Stdout();
  info = bluez_->ReadValue("service0/char0", std::nullopt);
  ASSERT_OK(info);
  EXPECT_EQ(json::parse(Text(*info))["cloudConfigured"], true);

  // Shutdown closes BLE first and gives the adapter its settings back.
  dashboard_->Signal(SIGTERM);
  EXPECT_EQ(dashboard_->Wait(15s), 0) << dashboard_->Stdout();
  const std::string out = dashboard_->Stdout() + dashboard_->Stderr();
  dashboard_.reset();
  EXPECT_THAT(out, Not(HasSubstr(kWiFiPassword)));
  EXPECT_FALSE(bluez_->Powered());
  EXPECT_FALSE(bluez_->Pairable());
  EXPECT_EQ(bluez_->PairableTimeout(), 180u);
  auto calls = bluez_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "UnregisterApplication " + bluez_->AppRoot()), calls.end())
      << ::testing::PrintToString(calls);
}

}  // namespace
