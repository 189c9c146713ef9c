// Two built `cloud` nodes sharing one throw-away PostgreSQL and one
// nats-server, as behind a load balancer: a controller on node A relayed
// and watched from node B, the controller moving to node B when A stops,
// and one invitation used on both nodes at the same moment.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "api/ws_client.h"
#include "cloud/test_servers.h"
#include "cloudprotocol/protocol.h"
#include "dashboard/child.h"
#include "httpserver/http_client.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using dashboard_test::Child;
using json = nlohmann::json;
using cloudprotocol::Message;

constexpr const char* kPassword = "correct horse battery";

class ClusterE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-cluster-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto err = pg_.Start();
    ASSERT_OK(err);
    auto db = pg_.CreateDatabase("cluster");
    ASSERT_OK(db);
    db_ = *db;
    err = nats_.Start();
    ASSERT_OK(err);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Starts a node; its port once it serves, or 0.
  int StartNode(std::unique_ptr<Child>& c, const std::string& name) {
    auto env = dashboard_test::HermeticEnv();
    env.push_back("ZELVIX_CLOUD_BOOTSTRAP_USERNAME=admin");
    env.push_back(std::string("ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=") + kPassword);
    c = std::make_unique<Child>(CLOUD_BIN,
                                std::vector<std::string>{"--addr", "127.0.0.1:0", "--data", root_ + "/" + name,
                                                         "--database", db_, "--nats", nats_.URL()},
                                env, root_);
    if (!c->WaitForStdout("云服务已启动", 30s)) {
      ADD_FAILURE() << name << ": " << c->Stdout() << c->Stderr();
      return 0;
    }
    std::smatch m;
    static const std::regex re(R"re("msg":"ZelvixBot 云服务已启动","addr":"127\.0\.0\.1:([0-9]+)")re");
    std::string out = c->Stdout();
    EXPECT_NE(out.find(R"("msg":"以集群节点运行","nats":"127.0.0.1:)"), std::string::npos) << out;
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
  }

  static json Data(const testhttp::Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(r.status, 200) << r.body;
    return j.is_object() && j.contains("data") ? j["data"] : json();
  }

  static testhttp::Response Do(int port, const std::string& method, const std::string& target,
                               const std::string& body = "", const std::string& token = "") {
    std::string headers = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return testhttp::Do(port, method, target, body, headers);
  }

  // A controller connection made with the enrolled id and secret.
  static std::unique_ptr<testws::Client> Controller(int port, const std::string& id, const std::string& secret) {
    auto c = std::make_unique<testws::Client>();
    EXPECT_TRUE(c->Connect(
        port, "/api/v1/device/connect", "zelvix-device-v1",
        {{"X-Zelvix-Device-ID", id}, {"Authorization", "Bearer " + secret}, {"X-Zelvix-Device-Name", "Hand"}}))
        << c->error();
    return c;
  }

  static std::unique_ptr<testws::Client> Browser(int port, const std::string& id, const std::string& token) {
    auto c = std::make_unique<testws::Client>();
    EXPECT_TRUE(c->Connect(port, "/api/v1/devices/" + id + "/events", "zelvix-cloud-v1, zelvix-cloud-token." + token))
        << c->error();
    return c;
  }

  static json Next(testws::Client& c) {
    auto m = c.Read(5s);
    return m ? json::parse(*m, nullptr, false) : json();
  }

  // Answers the next relayed request at the controller with its path.
  static void AnswerWithPath(testws::Client& c) {
    auto text = c.Read(5s);
    ASSERT_TRUE(text.has_value());
    auto req = cloudprotocol::Decode(*text);
    ASSERT_OK(req);
    Message resp;
    resp.type = "response";
    resp.id = req->id;
    resp.status = 200;
    resp.headers["Content-Type"] = {"application/json"};
    resp.body = json{{"path", req->path}}.dump();
    ASSERT_TRUE(c.Write(*cloudprotocol::Encode(resp)));
  }

  std::string root_, db_;
  cloudtest::PgServer pg_;
  cloudtest::NatsServer nats_;
};

TEST_F(ClusterE2ETest, AControllerOnOneNodeIsUsedFromTheOther) {
  std::unique_ptr<Child> nodeA, nodeB;
  int a = StartNode(nodeA, "a");
  ASSERT_GT(a, 0);
  int b = StartNode(nodeB, "b");
  ASSERT_GT(b, 0);

  // Signed in on B; the session is good on A (one database).
  std::string token =
      Data(Do(b, "POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  ASSERT_FALSE(token.empty());
  std::string code = Data(Do(a, "POST", "/api/v1/device-enrollments", "", token))["code"];
  const std::string id = "ctrl-cluster-01";
  auto cred = Data(Do(b, "POST", "/api/v1/device/enroll", json{{"code", code}, {"id", id}, {"name", "Hand"}}.dump()));
  std::string secret = cred["secret"];
  ASSERT_FALSE(secret.empty());

  auto watchB = Browser(b, id, token);
  EXPECT_EQ(Next(*watchB)["data"]["online"], false);
  auto controller = Controller(a, id, secret);
  EXPECT_EQ(Next(*watchB)["data"]["online"], true);
  auto watchA = Browser(a, id, token);
  EXPECT_EQ(Next(*watchA)["data"]["online"], true);

  auto listed = Data(Do(b, "GET", "/api/v1/devices", "", token));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["online"], true);

  // A request through node B reaches the controller on node A.
  const std::string relay = "/api/v1/devices/" + id + "/relay";
  auto answered = std::async(std::launch::async, [&] { AnswerWithPath(*controller); });
  auto r = Do(b, "GET", relay + "/api/devices?all=1", "", token);
  answered.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"path", "/api/devices?all=1"}}));
  EXPECT_EQ(r.headers.Get("X-Zelvix-Relay"), "cloud");

  // One event reaches the browsers on both nodes.
  ASSERT_TRUE(controller->Write(R"({"type":"event","event":{"type":"devices","data":[]}})"));
  EXPECT_EQ(Next(*watchA), json::parse(R"({"type":"devices","data":[]})"));
  EXPECT_EQ(Next(*watchB), json::parse(R"({"type":"devices","data":[]})"));

  // Node A stops: the browser on B sees the controller go offline, then
  // come back once it reconnects, to node B.
  nodeA->Signal(SIGTERM);
  EXPECT_EQ(nodeA->Wait(20s), 0);
  EXPECT_FALSE(controller->Read(2s).has_value());
  EXPECT_TRUE(controller->closed());
  EXPECT_EQ(Next(*watchB)["data"]["online"], false);
  EXPECT_EQ(Do(b, "GET", relay + "/api/devices", "", token).status, 503);
  auto moved = Controller(b, id, secret);
  EXPECT_EQ(Next(*watchB)["data"]["online"], true);
  auto again = std::async(std::launch::async, [&] { AnswerWithPath(*moved); });
  auto r2 = Do(b, "GET", relay + "/api/models", "", token);
  again.get();
  EXPECT_EQ(r2.status, 200) << r2.body;

  nodeB->Signal(SIGTERM);
  EXPECT_EQ(nodeB->Wait(20s), 0);
}

// Roles and removal where the controller and the user are on different
// nodes: a viewer's motion request on node B never reaches the controller on
// node A, the owner's does, and a removal on B tells the controller on A.
TEST_F(ClusterE2ETest, RolesAndRemovalHoldAcrossNodes) {
  std::unique_ptr<Child> nodeA, nodeB;
  int a = StartNode(nodeA, "a");
  ASSERT_GT(a, 0);
  int b = StartNode(nodeB, "b");
  ASSERT_GT(b, 0);
  std::string admin =
      Data(Do(a, "POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  std::string invite = Data(Do(a, "POST", "/api/v1/invites", "", admin))["code"];
  std::string viewer =
      Data(Do(b, "POST", "/api/v1/auth/register",
              json{{"username", "viewer"}, {"password", kPassword}, {"inviteCode", invite}}.dump()))["token"];
  std::string code = Data(Do(a, "POST", "/api/v1/device-enrollments", "", admin))["code"];
  const std::string id = "ctrl-cluster-02";
  std::string secret = Data(Do(a, "POST", "/api/v1/device/enroll", json{{"code", code}, {"id", id}}.dump()))["secret"];
  std::string share = Data(Do(a, "POST", "/api/v1/devices/" + id + "/shares", R"({"role":"view"})", admin))["code"];
  Data(Do(b, "POST", "/api/v1/device-links", json{{"code", share}}.dump(), viewer));
  auto controller = Controller(a, id, secret);
  auto watch = Browser(b, id, admin);
  EXPECT_EQ(Next(*watch)["data"]["online"], true);

  const std::string relay = "/api/v1/devices/" + id + "/relay";
  auto refused = Do(b, "POST", relay + "/api/devices/sim0/joints", R"({"mode":"","values":[0.5]})", viewer);
  EXPECT_EQ(refused.status, 403) << refused.body;
  // The next request the controller sees is the owner's, relayed by B: the
  // viewer's never crossed.
  auto answered = std::async(std::launch::async, [&] { AnswerWithPath(*controller); });
  auto owners = Do(b, "POST", relay + "/api/devices/sim0/joints", R"({"mode":"","values":[0.5]})", admin);
  answered.get();
  EXPECT_EQ(owners.status, 200) << owners.body;
  EXPECT_EQ(json::parse(owners.body, nullptr, false), json({{"path", "/api/devices/sim0/joints"}}));

  EXPECT_EQ(Do(b, "DELETE", "/api/v1/devices/" + id, "", admin).status, 200);
  auto told = controller->Read(5s);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(json::parse(*told)["type"], "removed");
  EXPECT_FALSE(controller->Read(5s).has_value());
  EXPECT_TRUE(controller->closed());
  // The browser's stream on B ends with the controller.
  EXPECT_TRUE(watch->ReadUntil([](const std::string&) { return false; }, 5s) == std::nullopt);
  EXPECT_TRUE(watch->closed());

  nodeA->Signal(SIGTERM);
  EXPECT_EQ(nodeA->Wait(20s), 0);
  nodeB->Signal(SIGTERM);
  EXPECT_EQ(nodeB->Wait(20s), 0);
}

// A password reset with a one-time code on one node ends the streams the
// account's sessions hold open on the other.
TEST_F(ClusterE2ETest, APasswordResetEndsStreamsOnTheOtherNode) {
  std::unique_ptr<Child> nodeA, nodeB;
  int a = StartNode(nodeA, "a");
  ASSERT_GT(a, 0);
  int b = StartNode(nodeB, "b");
  ASSERT_GT(b, 0);
  std::string admin =
      Data(Do(a, "POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  std::string invite = Data(Do(a, "POST", "/api/v1/invites", "", admin))["code"];
  json bob = Data(Do(b, "POST", "/api/v1/auth/register",
                     json{{"username", "bob"}, {"password", kPassword}, {"inviteCode", invite}}.dump()));
  const std::string token = bob["token"];
  testws::Client stream;
  ASSERT_TRUE(stream.Connect(b, "/api/v1/events", "zelvix-cloud-v1, zelvix-cloud-token." + token)) << stream.error();
  EXPECT_EQ(Next(stream)["type"], "ready");
  testws::Client adminStream;
  ASSERT_TRUE(adminStream.Connect(b, "/api/v1/events", "zelvix-cloud-v1, zelvix-cloud-token." + admin));
  EXPECT_EQ(Next(adminStream)["type"], "ready");

  std::string code = Data(
      Do(a, "POST", "/api/v1/users/" + bob["account"]["id"].get<std::string>() + "/password-reset", "", admin))["code"];
  Data(Do(a, "POST", "/api/v1/auth/password-reset", json{{"code", code}, {"password", "a reset passphrase"}}.dump()));
  EXPECT_FALSE(stream.ReadUntil([](const std::string&) { return false; }, 5s).has_value());
  EXPECT_TRUE(stream.closed());
  // Another account's stream stays open.
  adminStream.Read(500ms);
  EXPECT_FALSE(adminStream.closed());

  nodeA->Signal(SIGTERM);
  EXPECT_EQ(nodeA->Wait(20s), 0);
  nodeB->Signal(SIGTERM);
  EXPECT_EQ(nodeB->Wait(20s), 0);
}

TEST_F(ClusterE2ETest, OneInvitationUsedOnBothNodesAtOnceHasOneWinner) {
  std::unique_ptr<Child> nodeA, nodeB;
  int a = StartNode(nodeA, "a");
  ASSERT_GT(a, 0);
  int b = StartNode(nodeB, "b");
  ASSERT_GT(b, 0);
  std::string token =
      Data(Do(a, "POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()))["token"];
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string invite = Data(Do(a, "POST", "/api/v1/invites", "", token))["code"];
    auto registerOn = [&](int port, const std::string& user) {
      return std::async(std::launch::async, [=] {
        return Do(port, "POST", "/api/v1/auth/register",
                  json{{"username", user}, {"password", kPassword}, {"inviteCode", invite}}.dump());
      });
    };
    auto onA = registerOn(a, "alice" + std::to_string(round));
    auto onB = registerOn(b, "bob" + std::to_string(round));
    auto ra = onA.get(), rb = onB.get();
    EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " / " << rb.body;
    EXPECT_EQ((ra.status == 400) + (rb.status == 400), 1) << ra.body << " / " << rb.body;
  }
}

}  // namespace
