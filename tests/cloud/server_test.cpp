// The cloud HTTP API on a loopback port: middleware, accounts and the login
// limiter, enrolment and sharing, authorisation of device routes, the relay
// and the browser event stream, with fake controllers speaking the relay
// protocol over real WebSockets.
#include "cloud/server.h"
#include "cloud/jsonlog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "api/ws_client.h"
#include "httpserver/http_client.h"
#include "httpserver/websocket.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using cloudprotocol::Message;
namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";

struct Answer {
  int status = 0;
  httpserver::Headers headers;
  std::string raw;
  json body;
};

class CloudServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-cloud-server-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    log_ = std::make_shared<base::Logger>(base::Level::kDebug, [](std::string_view) {});
    auto s = cloud::OpenStore(root_ + "/cloud.db");
    ASSERT_OK(s);
    store_ = *s;
    ASSERT_OK(store_->EnsureBootstrapAdmin("admin", "Admin", kPassword));
    broker_ = cloud::Broker::New(log_);
    api_ = std::make_unique<cloud::Server>(cloud::ServerConfig{store_, broker_, log_,
                                                               "https://app.example, ,http://localhost",
                                                               [this] { return now_.load(); }, 2s, std::nullopt});
    httpserver::ServerOptions o;
    o.handler = api_->Handler();
    o.maxBodyBytes = 2 << 20;
    server_ = std::make_unique<testhttp::RunningServer>(std::move(o));
  }
  void TearDown() override {
    server_.reset();
    store_->Close().Ignore();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Answer Do(std::string method, std::string target, std::string body = "", std::string token = "",
            std::string extra = "") {
    if (!token.empty()) extra += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) extra += "Content-Type: application/json\r\n";
    auto r = testhttp::Do(server_->port(), method, target, body, extra);
    Answer a{r.status, r.headers, r.body, nullptr};
    if (r.headers.Get("Content-Type").rfind("application/json", 0) == 0 && !r.body.empty()) {
      a.body = json::parse(r.body, nullptr, false);
    }
    return a;
  }

  std::string Login(const std::string& user, const std::string& extra = "") {
    auto a = Do("POST", "/api/v1/auth/login", json{{"username", user}, {"password", kPassword}}.dump(), "", extra);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.status == 200 ? a.body["data"]["token"].get<std::string>() : "";
  }

  // A new operator account; returns its token.
  std::string NewOperator(const std::string& adminToken, const std::string& name) {
    auto invite = Do("POST", "/api/v1/invites", "", adminToken);
    EXPECT_EQ(invite.status, 200) << invite.raw;
    auto reg = Do("POST", "/api/v1/auth/register",
                  json{{"username", name},
                       {"displayName", name},
                       {"password", kPassword},
                       {"inviteCode", invite.body["data"]["code"]}}
                      .dump());
    EXPECT_EQ(reg.status, 200) << reg.raw;
    return reg.body["data"]["token"].get<std::string>();
  }

  // Enrols id with an enrolment code of the token's account; the secret.
  std::string Enroll(const std::string& token, const std::string& id, int want = 200) {
    auto code = Do("POST", "/api/v1/device-enrollments", "", token);
    EXPECT_EQ(code.status, 200);
    auto e = Do("POST", "/api/v1/device/enroll",
                json{{"code", code.body["data"]["code"]},
                     {"id", id},
                     {"name", "Bench Hand"},
                     {"os", "linux"},
                     {"arch", "amd64"},
                     {"version", "v26.9.3"}}
                    .dump());
    EXPECT_EQ(e.status, want) << e.raw;
    return e.status == 200 ? e.body["data"]["secret"].get<std::string>() : e.body.value("message", "");
  }

  std::unique_ptr<testws::Client> Controller(const std::string& id, const std::string& secret,
                                             const std::string& protocol = "zelvix-device-v1",
                                             const std::string& name = "Renamed Hand") {
    auto c = std::make_unique<testws::Client>();
    bool ok = c->Connect(server_->port(), "/api/v1/device/connect", protocol,
                         {{"Authorization", "Bearer " + secret},
                          {"X-Zelvix-Device-ID", id},
                          {"X-Zelvix-Device-Name", name},
                          {"X-Zelvix-OS", "linux"},
                          {"X-Zelvix-Arch", "amd64"},
                          {"X-Zelvix-Version", "v26.9.3"}});
    if (!ok) return nullptr;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!broker_->Online(id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return c;
  }

  // Serves one relayed request at a fake controller.
  static Message Serve(testws::Client& c, int status, std::string body, std::string error = "") {
    auto text = c.Read(5s);
    if (!text) return {};
    auto req = cloudprotocol::Decode(*text);
    EXPECT_OK(req);
    Message r;
    r.type = "response";
    r.id = req->id;
    r.status = status;
    r.error = std::move(error);
    r.body = std::move(body);
    r.headers["Content-Type"] = {"application/json; charset=utf-8"};
    r.headers["Content-Language"] = {};
    EXPECT_TRUE(c.Write(*cloudprotocol::Encode(r)));
    return *req;
  }

  std::string root_;
  std::atomic<cloud::Time> now_{cloud::Time(std::chrono::seconds(1'800'000'000))};
  base::LoggerPtr log_;
  cloud::StorePtr store_;
  std::shared_ptr<cloud::Broker> broker_;
  std::unique_ptr<cloud::Server> api_;
  std::unique_ptr<testhttp::RunningServer> server_;
};

TEST_F(CloudServerTest, HealthHeadersAndCrossOriginRules) {
  auto h = Do("GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.raw, "{\"code\":0,\"data\":{\"status\":\"ok\"}}\n");
  EXPECT_EQ(h.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(h.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");

  struct Case {
    std::string origin;
    int status;
  };
  const std::string self = "http://127.0.0.1:" + std::to_string(server_->port());
  const Case cases[] = {
      {"https://app.example", 200},
      {"http://localhost", 200},
      {self, 200},
      {"HTTP://127.0.0.1:" + std::to_string(server_->port()), 403},  // scheme must be exact
      {"ftp://127.0.0.1:" + std::to_string(server_->port()), 403},
      {"https://evil.example", 403},
      {"http://127.0.0.1", 403},  // no loopback exception
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto a = Do("GET", "/healthz", "", "", "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body["message"], "请求来源未获允许");
      EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(a.headers.Get("Vary"), "Origin");
    }
  }
  auto pre = Do("OPTIONS", "/api/v1/devices", "", "", "Origin: https://app.example\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.raw, "");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, X-Zelvix-Client, X-Zelvix-Client-Name");
  EXPECT_EQ(Do("GET", "/nothing").status, 404);
  EXPECT_EQ(Do("PUT", "/healthz").status, 405);
}

TEST_F(CloudServerTest, AccountsSessionsAndInvites) {
  auto none = Do("GET", "/api/v1/session");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body["message"], "请先登录");
  EXPECT_EQ(none.headers.Get("WWW-Authenticate"), "Bearer realm=\"ZelvixBot Cloud\"");

  std::string admin = Login("ADMIN");
  auto me = Do("GET", "/api/v1/session", "", admin);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["data"]["username"], "admin");
  EXPECT_EQ(me.body["data"]["role"], "admin");
  EXPECT_FALSE(me.body["data"].contains("passwordHash"));
  // Case-insensitive scheme word, surrounding blanks.
  EXPECT_EQ(Do("GET", "/api/v1/session", "", "", "Authorization: bEARER   " + admin + "  \r\n").status, 200);

  std::string op = NewOperator(admin, "operator1");
  auto forbidden = Do("POST", "/api/v1/invites", "", op);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body["message"], "没有权限执行此操作");

  auto invite = Do("POST", "/api/v1/invites", "", admin);
  auto taken =
      Do("POST", "/api/v1/auth/register",
         json{{"username", "Operator1"}, {"password", kPassword}, {"inviteCode", invite.body["data"]["code"]}}.dump());
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["message"], "用户名已存在");
  auto bad = Do("POST", "/api/v1/auth/register",
                json{{"username", "x"}, {"password", kPassword}, {"inviteCode", invite.body["data"]["code"]}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "用户名需为 3-64 位字母、数字或 ._@+-");
  auto unknownKey = Do("POST", "/api/v1/auth/register", R"({"username":"abc","role":"admin"})");
  EXPECT_EQ(unknownKey.status, 400);
  EXPECT_EQ(unknownKey.body["message"], "请求体无效: json: unknown field \"role\"");

  EXPECT_EQ(Do("DELETE", "/api/v1/session", "", op).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", op).status, 401);
}

// Signing out ends the session whichever way the token came, as the
// account check accepts either.
TEST_F(CloudServerTest, SignOutEndsTheSessionOfEitherTokenForm) {
  const std::function<std::string(const std::string&)> forms[] = {
      [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; },
      [](const std::string& t) { return "Sec-WebSocket-Protocol: zelvix-cloud-v1, zelvix-cloud-token." + t + "\r\n"; },
  };
  for (const auto& form : forms) {
    std::string token = Login("admin");
    SCOPED_TRACE(form("T"));
    EXPECT_EQ(Do("DELETE", "/api/v1/session", "", "", form(token)).status, 200);
    EXPECT_EQ(Do("GET", "/api/v1/session", "", token).status, 401);
  }
}

TEST_F(CloudServerTest, AccountLifecycleRoutes) {
  std::string admin = Login("admin");
  std::string op = NewOperator(admin, "operator1");
  std::string laptop = Login("operator1", "User-Agent: Firefox\r\nX-Forwarded-For: 203.0.113.9\r\n");

  // Own sessions: where each came from, the caller's marked, no token shown.
  auto sessions = Do("GET", "/api/v1/sessions", "", op);
  ASSERT_EQ(sessions.status, 200) << sessions.raw;
  ASSERT_EQ(sessions.body["data"].size(), 2u);
  EXPECT_EQ(sessions.raw.find(laptop), std::string::npos);
  json other;
  for (const auto& s : sessions.body["data"]) {
    if (!s.value("current", false)) other = s;
  }
  EXPECT_EQ(other["client"], "Firefox");
  EXPECT_EQ(other["address"], "203.0.113.9");  // behind the local proxy
  EXPECT_TRUE(other.contains("createdAt") && other.contains("lastUsedAt") && other.contains("expiresAt"));
  EXPECT_EQ(Do("DELETE", "/api/v1/sessions/" + other["id"].get<std::string>(), "", admin).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/v1/sessions/" + other["id"].get<std::string>(), "", op).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", laptop).status, 401);
  std::string tablet = Login("operator1");
  auto all = Do("DELETE", "/api/v1/sessions", "", op);
  EXPECT_EQ(all.body["data"]["ended"], 1);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", tablet).status, 401);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", op).status, 200);

  // Password change: the old one is needed, the others' sessions end.
  std::string phone = Login("operator1");
  struct Case {
    json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{{"oldPassword", "wrong password!"}, {"newPassword", "brand new password"}}, 403, "当前密码错误"},
      {{{"oldPassword", kPassword}, {"newPassword", "short"}}, 400, "密码长度需为 10-256 位"},
      {{{"oldPassword", kPassword}, {"password", "x"}}, 400, "请求体无效: json: unknown field \"password\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = Do("PUT", "/api/v1/session/password", c.body.dump(), op);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body["message"], c.message);
  }
  auto changed = Do("PUT", "/api/v1/session/password",
                    json{{"oldPassword", kPassword}, {"newPassword", "brand new password"}}.dump(), op);
  EXPECT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(Do("GET", "/api/v1/session", "", phone).status, 401);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", op).status, 200);

  // Administrators: users, disable and enable, reset codes, invites.
  EXPECT_EQ(Do("GET", "/api/v1/users", "", op).status, 403);
  auto users = Do("GET", "/api/v1/users", "", admin);
  ASSERT_EQ(users.status, 200);
  ASSERT_EQ(users.body["data"].size(), 2u);
  std::string opID = users.body["data"][1]["id"];
  EXPECT_EQ(users.body["data"][1]["disabled"], false);
  EXPECT_FALSE(users.body["data"][1].contains("passwordHash"));
  EXPECT_EQ(Do("POST", "/api/v1/users/" + opID + "/disable", "", admin).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", op).status, 401);
  auto refused =
      Do("POST", "/api/v1/auth/login", json{{"username", "operator1"}, {"password", "brand new password"}}.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["message"], "账号已停用");
  auto self = Do("POST", "/api/v1/users/" + users.body["data"][0]["id"].get<std::string>() + "/disable", "", admin);
  EXPECT_EQ(self.status, 409);
  EXPECT_EQ(self.body["message"], "不能删除或停用最后一个管理员");
  EXPECT_EQ(Do("POST", "/api/v1/users/nobody/disable", "", admin).status, 404);
  EXPECT_EQ(Do("POST", "/api/v1/users/" + opID + "/enable", "", admin).status, 200);

  auto reset = Do("POST", "/api/v1/users/" + opID + "/password-reset", "", admin);
  ASSERT_EQ(reset.status, 200) << reset.raw;
  auto use = [&](const std::string& password) {
    return Do("POST", "/api/v1/auth/password-reset",
              json{{"code", reset.body["data"]["code"]}, {"password", password}}.dump());
  };
  EXPECT_EQ(use("reset to this one").status, 200);
  auto twice = use("and then this one");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body["message"], "密码重置码无效、已使用或已过期");
  op = Do("POST", "/api/v1/auth/login", json{{"username", "operator1"}, {"password", "reset to this one"}}.dump())
           .body["data"]["token"];

  Do("POST", "/api/v1/invites", "", admin);
  Do("POST", "/api/v1/invites", "", admin);
  auto invites = Do("GET", "/api/v1/invites", "", admin);
  ASSERT_EQ(invites.body["data"].size(), 2u);  // NewOperator's was used
  std::string inviteID = invites.body["data"][0]["id"];
  EXPECT_EQ(Do("DELETE", "/api/v1/invites/" + inviteID, "", op).status, 403);
  EXPECT_EQ(Do("DELETE", "/api/v1/invites/" + inviteID, "", admin).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/invites/" + inviteID, "", admin).status, 404);

  // Deleting the own account removes its lone controller, which is told so
  // before its link ends.
  std::string secret = Enroll(op, "ctrl-lone");
  auto c = Controller("ctrl-lone", secret);
  ASSERT_TRUE(c);
  auto wrong = Do("DELETE", "/api/v1/account", json{{"password", "not it at all"}}.dump(), op);
  EXPECT_EQ(wrong.status, 403);
  auto heirless =
      Do("DELETE", "/api/v1/account", json{{"password", "reset to this one"}, {"transferTo", "ghost"}}.dump(), op);
  EXPECT_EQ(heirless.status, 404);
  EXPECT_EQ(heirless.body["message"], "接收账号不存在");
  auto gone = Do("DELETE", "/api/v1/account", json{{"password", "reset to this one"}}.dump(), op);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.body["data"]["removed"], json::array({"ctrl-lone"}));
  auto told = c->Read(5s);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(json::parse(*told)["type"], "removed");
  EXPECT_FALSE(c->Read(5s));
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(Do("GET", "/api/v1/session", "", op).status, 401);
  EXPECT_FALSE(Controller("ctrl-lone", secret));
}

// One JSON access line per request, naming the route's pattern and the
// account but never the path's ids, a token or a code; the metrics count
// what those requests did.
TEST_F(CloudServerTest, AccessLogLinesAndMetrics) {
  std::vector<nlohmann::json> lines;
  std::mutex mu;
  log_ = cloud::NewJSONLogger(base::Level::kInfo, [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.push_back(nlohmann::json::parse(l));
  });
  api_ = std::make_unique<cloud::Server>(
      cloud::ServerConfig{store_, broker_, log_, "", [this] { return now_.load(); }, 2s, std::nullopt});
  httpserver::ServerOptions o;
  o.handler = api_->Handler();
  server_ = std::make_unique<testhttp::RunningServer>(std::move(o));
  auto access = [&] {
    std::lock_guard lk(mu);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) {
      if (l["msg"] == "HTTP 请求") out.push_back(l);
    }
    return out;
  };

  std::string admin = Login("admin");
  EXPECT_EQ(
      Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", "not the password"}}.dump()).status,
      401);
  std::string secret = Enroll(admin, "ctrl-metrics");
  EXPECT_EQ(Do("GET", "/api/v1/devices/ctrl-metrics/relay/api/devices", "", admin).status, 503);  // offline
  EXPECT_EQ(Do("GET", "/api/v1/devices/ctrl-other/relay/api/devices", "", admin).status, 404);
  auto c = Controller("ctrl-metrics", secret);
  ASSERT_TRUE(c);
  auto relayed = std::async(std::launch::async, [&] {
    return Do("GET", "/api/v1/devices/ctrl-metrics/relay/api/devices", "", admin).status;
  });
  Serve(*c, 200, R"({"code":0})");
  EXPECT_EQ(relayed.get(), 200);
  EXPECT_EQ(Do("GET", "/nowhere", "", admin).status, 404);

  auto log = access();
  std::string all;
  for (const auto& l : log) all += l.dump() + "\n";
  EXPECT_EQ(all.find(admin), std::string::npos) << "a session token in the access log";
  EXPECT_EQ(all.find(secret), std::string::npos) << "a device secret in the access log";
  EXPECT_EQ(all.find("ctrl-other"), std::string::npos) << "a raw path in the access log";
  const std::string adminID = Do("GET", "/api/v1/session", "", admin).body["data"]["id"];
  struct Want {
    std::string route;
    std::string status;
    bool account;
  };
  const Want wants[] = {
      {"POST /api/v1/auth/login", "200", false},
      {"POST /api/v1/auth/login", "401", false},
      {"POST /api/v1/device/enroll", "200", false},
      {"/api/v1/devices/{deviceID}/relay/", "503", true},
      {"/api/v1/devices/{deviceID}/relay/", "404", true},
      {"/api/v1/devices/{deviceID}/relay/", "200", true},
      {"", "404", false},
  };
  for (const auto& want : wants) {
    SCOPED_TRACE(want.route + " " + want.status);
    auto it = std::find_if(log.begin(), log.end(), [&](const nlohmann::json& l) {
      return l.value("route", "") == want.route && l["status"] == want.status;
    });
    ASSERT_NE(it, log.end()) << all;
    EXPECT_EQ((*it)["method"].get<std::string>(), want.route.rfind("POST", 0) == 0 ? "POST" : "GET");
    EXPECT_TRUE(it->contains("duration"));
    if (want.account) {
      EXPECT_EQ((*it)["account"], adminID);
    } else {
      EXPECT_FALSE(it->contains("account"));
    }
  }

  // An event stream open now counts as a browser.
  testws::Client browser;
  ASSERT_TRUE(browser.Connect(server_->port(), "/api/v1/devices/ctrl-metrics/events",
                              "zelvix-cloud-v1, zelvix-cloud-token." + admin));
  ASSERT_TRUE(browser.Read(5s));  // the online status
  const std::string text = api_->MetricsText();
  for (const char* line :
       {"zelvix_cloud_controllers_connected 1\n", "zelvix_cloud_browsers_connected 1\n",
        "zelvix_cloud_relays_total{status=\"200\"} 1\n", "zelvix_cloud_relays_total{status=\"404\"} 1\n",
        "zelvix_cloud_relays_total{status=\"503\"} 1\n", "zelvix_cloud_relay_duration_seconds_count 3\n",
        "zelvix_cloud_relay_duration_seconds_bucket{le=\"+Inf\"} 3\n",
        "zelvix_cloud_sign_ins_total{result=\"success\"} 1\n", "zelvix_cloud_sign_ins_total{result=\"failure\"} 1\n",
        "zelvix_cloud_store_errors_total 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("zelvix_cloud_nats_connected"), std::string::npos);  // a single node
  browser.Close();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (api_->MetricsText().find("zelvix_cloud_browsers_connected 0\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(api_->MetricsText().find("zelvix_cloud_browsers_connected 0\n"), std::string::npos);
}

// One stream for all of an account's controllers: their online changes
// (and no other account's), and a notice when a controller joins the
// account, so the console needs neither a socket per controller nor a poll.
TEST_F(CloudServerTest, OneAccountWideEventStream) {
  std::string admin = Login("admin");
  std::string op = NewOperator(admin, "operator1");
  std::string mine = Enroll(op, "ctrl-mine");
  std::string theirs = Enroll(admin, "ctrl-theirs");

  testws::Client stream;
  ASSERT_TRUE(stream.Connect(server_->port(), "/api/v1/events", "zelvix-cloud-v1, zelvix-cloud-token." + op));
  EXPECT_EQ(stream.response()[boost::beast::http::field::sec_websocket_protocol], "zelvix-cloud-v1");
  auto next = [&]() -> json {
    auto m = stream.Read(5s);
    return m ? json::parse(*m) : json();
  };
  EXPECT_EQ(next()["type"], "ready");

  auto other = Controller("ctrl-theirs", theirs);  // another account's: not told
  auto c = Controller("ctrl-mine", mine);
  EXPECT_EQ(next(), json({{"type", "controller-online"}, {"data", {{"deviceId", "ctrl-mine"}, {"online", true}}}}));
  c->Close();
  EXPECT_EQ(next(), json({{"type", "controller-online"}, {"data", {{"deviceId", "ctrl-mine"}, {"online", false}}}}));

  // A controller enrolled into the account: the list changed, and its
  // status follows it.
  std::string fresh = Enroll(op, "ctrl-new");
  json changed = next();
  if (changed["type"] == "controller-online") {
    EXPECT_EQ(changed["data"]["deviceId"], "ctrl-new");
    changed = next();
  }
  EXPECT_EQ(changed, json({{"type", "controllers-changed"}}));
  auto c2 = Controller("ctrl-new", fresh);
  EXPECT_EQ(next(), json({{"type", "controller-online"}, {"data", {{"deviceId", "ctrl-new"}, {"online", true}}}}));

  // Shared with the account: changed again, and from then on its status too.
  auto share = Do("POST", "/api/v1/devices/ctrl-theirs/shares", "", admin);
  ASSERT_EQ(Do("POST", "/api/v1/device-links", json{{"code", share.body["data"]["code"]}}.dump(), op).status, 200);
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) seen.insert(next().dump());
  EXPECT_TRUE(seen.count(json({{"type", "controllers-changed"}}).dump())) << *seen.begin();
  EXPECT_TRUE(seen.count(
      json({{"type", "controller-online"}, {"data", {{"deviceId", "ctrl-theirs"}, {"online", true}}}}).dump()));
  other->Close();
  EXPECT_EQ(next(), json({{"type", "controller-online"}, {"data", {{"deviceId", "ctrl-theirs"}, {"online", false}}}}));

  // Removed as a member by the owner: told, and no longer told of it.
  const std::string opID = Do("GET", "/api/v1/session", "", op).body["data"]["id"];
  ASSERT_EQ(Do("DELETE", "/api/v1/devices/ctrl-theirs/members/" + opID, "", admin).status, 200);
  EXPECT_EQ(next(), json({{"type", "controllers-changed"}}));
  auto back = Controller("ctrl-theirs", theirs);
  c2->Close();
  EXPECT_EQ(next(), json({{"type", "controller-online"}, {"data", {{"deviceId", "ctrl-new"}, {"online", false}}}}));

  EXPECT_EQ(Do("GET", "/api/v1/events").status, 401);
}

// However a session ends, the event streams opened with it end too (both
// kinds); a session the ending spares keeps its stream.
TEST_F(CloudServerTest, StreamsEndWithTheirSession) {
  std::string admin = Login("admin");
  struct Case {
    std::string name;
    bool keeperSurvives;
    // Ends the victim's session; keeper is another session of the account.
    std::function<void(const std::string& keeper, const std::string& victim, const std::string& accountID)> end;
  };
  auto sessionIdOf = [&](const std::string& token) {
    auto list = Do("GET", "/api/v1/sessions", "", token);
    for (const auto& s : list.body["data"]) {
      if (s.value("current", false)) return s["id"].get<std::string>();
    }
    ADD_FAILURE() << list.raw;
    return std::string();
  };
  const Case cases[] = {
      {"revoke one", true,
       [&](const std::string& keeper, const std::string& victim, const std::string&) {
         EXPECT_EQ(Do("DELETE", "/api/v1/sessions/" + sessionIdOf(victim), "", keeper).status, 200);
       }},
      {"revoke the others", true,
       [&](const std::string& keeper, const std::string&, const std::string&) {
         EXPECT_EQ(Do("DELETE", "/api/v1/sessions", "", keeper).status, 200);
       }},
      {"password change", true,
       [&](const std::string& keeper, const std::string&, const std::string&) {
         EXPECT_EQ(Do("PUT", "/api/v1/session/password",
                      json{{"oldPassword", kPassword}, {"newPassword", "brand new password"}}.dump(), keeper)
                       .status,
                   200);
       }},
      {"disabled by an administrator", false,
       [&](const std::string&, const std::string&, const std::string& accountID) {
         EXPECT_EQ(Do("POST", "/api/v1/users/" + accountID + "/disable", "", admin).status, 200);
       }},
      {"account deleted", false,
       [&](const std::string& keeper, const std::string&, const std::string&) {
         EXPECT_EQ(Do("DELETE", "/api/v1/account", json{{"password", kPassword}}.dump(), keeper).status, 200);
       }},
      {"signed out", true,
       [&](const std::string&, const std::string& victim, const std::string&) {
         EXPECT_EQ(Do("DELETE", "/api/v1/session", "", victim).status, 200);
       }},
      {"password reset with a one-time code", false,
       [&](const std::string&, const std::string&, const std::string& accountID) {
         auto code = Do("POST", "/api/v1/users/" + accountID + "/password-reset", "", admin);
         ASSERT_EQ(code.status, 200) << code.raw;
         EXPECT_EQ(Do("POST", "/api/v1/auth/password-reset",
                      json{{"code", code.body["data"]["code"]}, {"password", "a reset passphrase"}}.dump())
                       .status,
                   200);
       }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string user = "streamer" + std::to_string(++n), id = "ctrl-stream-" + std::to_string(n);
    std::string keeper = NewOperator(admin, user);
    std::string victim = Login(user);
    const std::string accountID = Do("GET", "/api/v1/session", "", keeper).body["data"]["id"];
    auto c = Controller(id, Enroll(keeper, id));
    ASSERT_TRUE(c);
    auto open = [&](const std::string& path, const std::string& token, const std::string& first) {
      auto s = std::make_unique<testws::Client>();
      EXPECT_TRUE(s->Connect(server_->port(), path, "zelvix-cloud-v1, zelvix-cloud-token." + token));
      auto m = s->Read(5s);
      EXPECT_TRUE(m.has_value());
      if (m) {
        EXPECT_EQ(json::parse(*m)["type"], first);
      }
      return s;
    };
    const std::string devicePath = "/api/v1/devices/" + id + "/events";
    auto deviceStream = open(devicePath, victim, "controller-online");
    auto accountStream = open("/api/v1/events", victim, "ready");
    auto keeperStream = open(devicePath, keeper, "controller-online");

    k.end(keeper, victim, accountID);
    for (auto* s : {deviceStream.get(), accountStream.get()}) {
      // Whatever it still says first, the stream ends within the wait.
      s->ReadUntil([](const std::string&) { return false; }, 5s);
      EXPECT_TRUE(s->closed());
    }
    if (k.keeperSurvives) {
      ASSERT_TRUE(c->Write(R"({"type":"event","event":{"type":"devices","data":[]}})"));
      auto m = keeperStream->Read(5s);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(json::parse(*m)["type"], "devices");
    }
    // A stream cannot be opened with the ended session either.
    testws::Client late;
    EXPECT_FALSE(late.Connect(server_->port(), devicePath, "zelvix-cloud-v1, zelvix-cloud-token." + victim));
  }
}

TEST(AttemptLimiter, BlocksAfterFiveFailuresForFifteenMinutes) {
  std::atomic<cloud::Time> now{cloud::Time(std::chrono::seconds(1'800'000'000))};
  cloud::AttemptLimiter l([&] { return now.load(); });
  const std::string a = "198.51.100.1", b = "198.51.100.2";
  // One failed attempt; false when it was refused.
  auto fail = [&](const std::string& addr) {
    if (!l.BeginAddress(addr)) return false;
    l.Failure(addr, "");
    return true;
  };
  // Whether an attempt would be let in (it is ended uncounted).
  auto allowed = [&](const std::string& addr) {
    if (!l.BeginAddress(addr)) return false;
    l.Cancel(addr, "");
    return true;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(a));
  EXPECT_TRUE(allowed(a));
  ASSERT_TRUE(l.BeginAddress(a));
  l.Success(a, "");  // a success before the fifth clears the count
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(a));
  EXPECT_TRUE(allowed(a));
  now = now.load() + 1min;
  ASSERT_TRUE(fail(a));
  EXPECT_FALSE(allowed(a));
  EXPECT_TRUE(allowed(b));
  now = now.load() + 15min - 1s;
  EXPECT_FALSE(allowed(a));
  now = now.load() + 1s;
  EXPECT_TRUE(allowed(a));
  // After the block a new count starts: four more failures are let in.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fail(a));
  // Failures spread over more than the window start a new count.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(b));
  now = now.load() + 16min;
  ASSERT_TRUE(fail(b));
  EXPECT_TRUE(allowed(b));
}

// Attempts count from their start: parallel ones cannot all be evaluated
// before the first failure is known, and only two of one address run at
// once. Attempts that were never evaluated give their place back.
TEST(AttemptLimiter, AttemptsCountWhenTheyStart) {
  cloud::AttemptLimiter l;
  const std::string a = "198.51.100.1";
  EXPECT_TRUE(l.BeginAddress(a));
  EXPECT_TRUE(l.BeginAddress(a));
  EXPECT_FALSE(l.BeginAddress(a));  // two under way
  l.Cancel(a, "");
  l.Failure(a, "");
  int started = 0;
  while (started < 10 && l.BeginAddress(a)) {
    ++started;
    if (started % 2 == 0) l.Failure(a, "");
  }
  // 1 failure and 1 under way before; 3 more fit under the limit of 5.
  EXPECT_EQ(started, 3);
}

// Across all addresses an account gets 10 failures free, then one attempt
// at a time after a back-off that doubles; a success ends it.
TEST(AttemptLimiter, AccountBackOffGrowsAndASuccessEndsIt) {
  std::atomic<cloud::Time> now{cloud::Time(std::chrono::seconds(1'800'000'000))};
  cloud::AttemptLimiter l([&] { return now.load(); });
  int n = 0;
  auto attempt = [&](bool ok) {
    const std::string addr = "203.0.113." + std::to_string(++n);
    if (!l.BeginAddress(addr)) return false;
    if (!l.BeginAccount("admin")) {
      l.Cancel(addr, "");
      return false;
    }
    ok ? l.Success(addr, "admin") : l.Failure(addr, "admin");
    return true;
  };
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(attempt(false)) << i;
  // In parallel, only the tenth free attempt gets in.
  ASSERT_TRUE(l.BeginAddress("192.0.2.1"));
  ASSERT_TRUE(l.BeginAccount("admin"));
  EXPECT_FALSE(l.BeginAccount("admin"));
  l.Failure("192.0.2.1", "admin");
  // Other accounts are not affected.
  EXPECT_TRUE(l.BeginAccount("someone"));
  l.Cancel("192.0.2.1", "someone");
  for (auto wait : {1s, 2s, 4s, 8s}) {
    SCOPED_TRACE(wait.count());
    EXPECT_FALSE(attempt(true));
    now = now.load() + wait - 1ms;
    EXPECT_FALSE(attempt(true));
    now = now.load() + 1ms;
    ASSERT_TRUE(attempt(false));
  }
  // The back-off stops growing at 15 min.
  for (int i = 0; i < 20; ++i) {
    now = now.load() + 15min;
    ASSERT_TRUE(attempt(false)) << i;
  }
  now = now.load() + 15min;
  EXPECT_TRUE(attempt(true));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(attempt(false)) << i;  // free again after the success
}

TEST(RequestIP, ForwardedForOnlyFromALoopbackPeer) {
  struct Case {
    std::string remote, xff, want;
  };
  const Case cases[] = {
      {"203.0.113.9:4000", "198.51.100.7", "203.0.113.9"},
      // The proxy appends what it saw; entries before it came from the client.
      {"127.0.0.1:4000", "198.51.100.7, 10.0.0.1", "10.0.0.1"},
      {"127.0.0.1:4000", "1.2.3.4,198.51.100.7", "198.51.100.7"},
      {"127.0.0.1:4000", "198.51.100.7, not-an-ip", "127.0.0.1"},
      {"127.0.0.1:4000", " 2001:db8::1 ", "2001:db8::1"},
      {"127.0.0.1:4000", "not-an-ip", "127.0.0.1"},
      {"127.0.0.1:4000", "", "127.0.0.1"},
      {"[::1]:4000", "198.51.100.8", "198.51.100.8"},
      {"[2001:db8::2]:4000", "198.51.100.8", "2001:db8::2"},
      {"192.0.2.1", "", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " / " + c.xff);
    httpserver::Request r;
    r.remoteAddr = c.remote;
    if (!c.xff.empty()) r.headers.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(cloud::Server::RequestIP(r), c.want);
  }
}

TEST_F(CloudServerTest, LoginLimiterCountsPerForwardedClientBehindALocalProxy) {
  // The client writes whatever it likes in front of the entry the proxy
  // appends; a new made-up entry each time changes nothing.
  int spoof = 0;
  auto wrong = [&](const std::string& client) {
    return Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", "wrong password"}}.dump(), "",
              "X-Forwarded-For: 10.9.0." + std::to_string(++spoof) + ", " + client + "\r\n");
  };
  for (int i = 0; i < 5; ++i) {
    auto a = wrong("198.51.100.1");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body["message"], "用户名或密码错误");
  }
  auto blocked = Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump(), "",
                    "X-Forwarded-For: 10.9.1.1\r\nX-Forwarded-For: 198.51.100.1\r\n");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body["message"], "登录尝试过多，请稍后重试");
  // Another client behind the same proxy is not affected.
  EXPECT_FALSE(Login("admin", "X-Forwarded-For: 198.51.100.2\r\n").empty());
  now_ = now_.load() + 15min;
  EXPECT_FALSE(Login("admin", "X-Forwarded-For: 198.51.100.1\r\n").empty());
}

TEST_F(CloudServerTest, EnrolmentConnectionAndReEnrolment) {
  std::string admin = Login("admin");
  std::string op = NewOperator(admin, "stranger");
  std::string secret = Enroll(admin, "ctrl-0001");

  // A stranger's code cannot take the controller over.
  EXPECT_EQ(Enroll(op, "ctrl-0001", 403), "没有权限执行此操作");
  auto mine = Do("GET", "/api/v1/devices", "", op);
  EXPECT_EQ(mine.body["data"], json::array());

  // The controller's WebSocket: wrong secret, missing subprotocol, success.
  auto wrongSecret =
      Do("GET", "/api/v1/device/connect", "", "wrong",
         "X-Zelvix-Device-ID: ctrl-0001\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: zelvix-device-v1\r\n");
  EXPECT_EQ(wrongSecret.status, 401);
  EXPECT_EQ(wrongSecret.body["message"], "控制器身份验证失败");
  EXPECT_EQ(wrongSecret.headers.Get("WWW-Authenticate"), "Bearer realm=\"ZelvixBot Cloud Device\"");
  auto noProto = Do("GET", "/api/v1/device/connect", "", secret, "X-Zelvix-Device-ID: ctrl-0001\r\n");
  EXPECT_EQ(noProto.status, 400);
  EXPECT_EQ(noProto.body["message"], "控制器中继协议不兼容");

  auto c = Controller("ctrl-0001", secret);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->response()[boost::beast::http::field::sec_websocket_protocol], "zelvix-device-v1");
  auto list = Do("GET", "/api/v1/devices", "", admin);
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["id"], "ctrl-0001");
  EXPECT_EQ(list.body["data"][0]["name"], "Renamed Hand");  // metadata from the handshake
  EXPECT_EQ(list.body["data"][0]["online"], true);

  // The owner re-enrols: the old connection is closed, the old secret is
  // refused, the new one connects.
  std::string fresh = Enroll(admin, "ctrl-0001");
  EXPECT_FALSE(c->Read(3s).has_value());
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(Controller("ctrl-0001", secret));
  EXPECT_TRUE(Controller("ctrl-0001", fresh));

  // Linking a further account from the controller side.
  auto code = Do("POST", "/api/v1/device-enrollments", "", op);
  auto link = Do("POST", "/api/v1/device/link", json{{"code", code.body["data"]["code"]}}.dump(), fresh,
                 "X-Zelvix-Device-ID: ctrl-0001\r\n");
  EXPECT_EQ(link.status, 200) << link.raw;
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", op).body["data"].size(), 1u);
  auto again = Do("POST", "/api/v1/device/link", json{{"code", code.body["data"]["code"]}}.dump(), fresh,
                  "X-Zelvix-Device-ID: ctrl-0001\r\n");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "设备接入码无效、已使用或已过期");
}

// Handshake headers carry whatever bytes a controller sends: a name that
// is not UTF-8 is stored and listed with U+FFFD in place of the bad bytes
// instead of failing the connection.
TEST_F(CloudServerTest, AControllerNameThatIsNotUTF8IsReplacedNotFatal) {
  std::string admin = Login("admin");
  std::string secret = Enroll(admin, "ctrl-0001");
  auto c = Controller("ctrl-0001", secret, "zelvix-device-v1", "Hand \xfc\xfe");
  ASSERT_TRUE(c);
  EXPECT_TRUE(broker_->Online("ctrl-0001"));
  auto list = Do("GET", "/api/v1/devices", "", admin);
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["name"], "Hand \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(list.body["data"][0]["online"], true);
}

TEST_F(CloudServerTest, DeviceRoutesOfAnotherAccountAreNotFound) {
  std::string admin = Login("admin");
  std::string op = NewOperator(admin, "operator2");
  Enroll(admin, "ctrl-0002");
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/v1/devices/ctrl-0002/shares"},
      {"GET", "/api/v1/devices/ctrl-0002/events"},
      {"GET", "/api/v1/devices/ctrl-0002/relay/api/devices"},
      {"POST", "/api/v1/devices/ctrl-0002/relay/api/devices/can0/joints"},
  };
  for (const auto& [m, t] : routes) {
    SCOPED_TRACE(t);
    auto a = Do(m, t, "", op);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body["message"], "控制器不存在");
    EXPECT_EQ(Do(m, t).status, 401);
  }
  // A share code gives the second account access.
  auto share = Do("POST", "/api/v1/devices/ctrl-0002/shares", "", admin);
  ASSERT_EQ(share.status, 200);
  auto claim = Do("POST", "/api/v1/device-links", json{{"code", share.body["data"]["code"]}}.dump(), op);
  EXPECT_EQ(claim.status, 200) << claim.raw;
  EXPECT_EQ(claim.body["data"]["id"], "ctrl-0002");
  EXPECT_EQ(claim.body["data"]["online"], false);
  auto offline = Do("GET", "/api/v1/devices/ctrl-0002/relay/api/devices", "", op);
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body["message"], "控制器当前不在线");
}

// Wrong passwords sent in parallel from one address: at most the limit of
// them is evaluated, the rest are refused at once instead of queueing for
// the shared password hashing, so sign-ins from elsewhere keep working.
TEST_F(CloudServerTest, ParallelWrongSignInsStayWithinTheLimitAndLeaveRoomForOthers) {
  std::atomic<int> evaluated{0}, refused{0}, other{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 150; ++i) {
    attackers.emplace_back([&] {
      auto a = Do("POST", "/api/v1/auth/login", json{{"username", "nobody"}, {"password", "guess"}}.dump(), "",
                  "X-Forwarded-For: 198.51.100.66\r\n");
      (a.status == 401 ? evaluated : a.status == 429 ? refused : other)++;
    });
  }
  std::atomic<int> signedIn{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> users;
  for (int u = 0; u < 8; ++u) {
    users.emplace_back([&, u] {
      for (int i = 0; i < 5; ++i) {
        auto a = Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump(), "",
                    "X-Forwarded-For: 203.0.113." + std::to_string(u * 5 + i + 1) + "\r\n");
        if (a.status == 200) {
          ++signedIn;
        } else {
          std::lock_guard lk(mu);
          failures.push_back(std::to_string(a.status) + " " + a.raw);
        }
      }
    });
  }
  for (auto& t : attackers) t.join();
  for (auto& t : users) t.join();
  EXPECT_LE(evaluated.load(), cloud::AttemptLimiter::kLimit);
  EXPECT_EQ(evaluated + refused, 150) << other.load() << " answered otherwise";
  EXPECT_EQ(signedIn.load(), 40) << (failures.empty() ? "" : failures.front());
}

// The per-account limit across addresses reaches the HTTP API; a name no
// account can have is not limited (nor kept) per account.
TEST_F(CloudServerTest, AccountBackOffAcrossAddresses) {
  auto attempt = [&](const std::string& user, const std::string& password, int i) {
    return Do("POST", "/api/v1/auth/login", json{{"username", user}, {"password", password}}.dump(), "",
              "X-Forwarded-For: 203.0.113." + std::to_string(i) + "\r\n");
  };
  const std::string impossible(300, 'x');  // longer than any user name
  for (int i = 1; i <= cloud::AttemptLimiter::kAccountFree; ++i) {
    EXPECT_EQ(attempt("ADMIN", "wrong password", i).status, 401) << i;
    EXPECT_EQ(attempt(impossible, "wrong password", 100 + i).status, 401) << i;
  }
  // From a fresh address, even with the right password: the back-off first.
  auto held = attempt("admin", kPassword, 50);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.body["message"], "登录尝试过多，请稍后重试");
  EXPECT_EQ(attempt(impossible, "wrong password", 150).status, 401);
  now_ = now_.load() + 1s;
  EXPECT_EQ(attempt("admin", kPassword, 51).status, 200);
}

// A store that cannot write says so: 503 with its own message and a log
// line, never a wrong password, and the attempt does not count. /healthz
// reports it too, and a store that does not answer at all.
TEST_F(CloudServerTest, AFullDiskIsAServiceFailureNotAWrongPassword) {
  std::vector<std::string> lines;
  std::mutex mu;
  log_ = std::make_shared<base::Logger>(base::Level::kInfo, [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  api_ = std::make_unique<cloud::Server>(
      cloud::ServerConfig{store_, broker_, log_, "", [this] { return now_.load(); }, 2s, std::nullopt});
  httpserver::ServerOptions o;
  o.handler = api_->Handler();
  server_ = std::make_unique<testhttp::RunningServer>(std::move(o));

  // A file size limit of one byte fails every write of the store (even for
  // root), as a full disk does; reading still works.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = before;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  std::vector<Answer> logins;
  for (int i = 0; i < cloud::AttemptLimiter::kLimit + 1; ++i) {
    logins.push_back(Do("POST", "/api/v1/auth/login", json{{"username", "admin"}, {"password", kPassword}}.dump()));
  }
  auto health = Do("GET", "/healthz");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, oldHandler);

  for (const auto& a : logins) {
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(a.body["message"], "云服务数据暂不可用，请稍后重试");
  }
  EXPECT_EQ(health.status, 503) << health.raw;
  EXPECT_EQ(health.body["message"], "云服务数据暂不可用，请稍后重试");
  {
    std::lock_guard lk(mu);
    auto logged = [&](const std::string& msg) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(msg) != std::string::npos && l.find("level=ERROR") != std::string::npos;
      });
    };
    EXPECT_EQ(logged("登录失败：云服务数据不可用"), cloud::AttemptLimiter::kLimit + 1);
    EXPECT_EQ(logged("msg=云服务数据不可用"), 1);
  }
  // With room again the same address signs in at once: nothing counted.
  EXPECT_FALSE(Login("admin").empty());
  EXPECT_EQ(Do("GET", "/healthz").status, 200);

  ASSERT_OK(store_->Close());
  auto closed = Do("GET", "/healthz");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body["message"], "云服务数据暂不可用，请稍后重试");
}

TEST_F(CloudServerTest, RelayAnswersAndFailures) {
  std::string admin = Login("admin");
  std::string secret = Enroll(admin, "ctrl-0003");
  auto c = Controller("ctrl-0003", secret);
  ASSERT_TRUE(c);
  const std::string base = "/api/v1/devices/ctrl-0003/relay";

  // Success: status, the two headers, the relay mark and the body, no
  // envelope; the request carries the query and only the four headers.
  auto ok = std::async(std::launch::async, [&] {
    return Do("POST", base + "/api/devices/can0/joints?x=1", R"({"values":[0.5]})", admin,
              "X-Zelvix-Client: web\r\nCookie: secret\r\n");
  });
  Message req = Serve(*c, 201, "{\"code\":0}\n");
  auto a = ok.get();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/devices/can0/joints?x=1");
  EXPECT_EQ(req.body, R"({"values":[0.5]})");
  EXPECT_EQ(req.headers.count("Authorization"), 0u);
  EXPECT_EQ(req.headers.count("Cookie"), 0u);
  EXPECT_EQ(req.headers["X-Zelvix-Client"], std::vector<std::string>{"web"});
  EXPECT_EQ(req.headers["Content-Type"], std::vector<std::string>{"application/json"});
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.raw, "{\"code\":0}\n");
  EXPECT_EQ(a.headers.Get("X-Zelvix-Relay"), "cloud");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(a.headers.Has("Content-Language"));

  // Refused before anything is sent.
  auto pair = Do("POST", base + "/api/controller/pair", "", admin);
  EXPECT_EQ(pair.status, 403);
  EXPECT_EQ(pair.body["message"], "该控制器接口不允许通过云端访问");
  EXPECT_EQ(Do("GET", base + "/api/devicesX", "", admin).status, 403);
  auto big = Do("POST", base + "/api/devices", std::string((1 << 20) + 1, 'x'), admin);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["message"], "请求体过大或无效");
  // A body the server did not even read (beyond its 2 MiB) is refused, not
  // relayed as an empty one.
  auto huge = Do("POST", base + "/api/devices/can0/disable", std::string(3 << 20, 'x'), admin);
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body["message"], "请求体过大或无效");
  // The next request the controller sees is the next one relayed.
  auto next = std::async(std::launch::async, [&] { return Do("GET", base + "/api/models", "", admin); });
  EXPECT_EQ(Serve(*c, 200, "{}").path, "/api/models");
  EXPECT_EQ(next.get().status, 200);

  struct Case {
    int status;
    std::string error;
    int want;
    std::string message;
  };
  const Case cases[] = {
      {600, "", 502, "控制器返回无效状态码: 600"},
      {99, "", 502, "控制器返回无效状态码: 99"},
      {0, "本地响应超过云中继大小限制", 502, "本地响应超过云中继大小限制"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    auto f = std::async(std::launch::async, [&] { return Do("GET", base + "/api/models", "", admin); });
    Serve(*c, k.status, "", k.error);
    auto r = f.get();
    EXPECT_EQ(r.status, k.want);
    EXPECT_EQ(r.body["message"], k.message);
  }

  // No answer within the (shortened) relay limit.
  auto slow = std::async(std::launch::async, [&] { return Do("GET", base + "/api/models", "", admin); });
  ASSERT_TRUE(c->Read(5s).has_value());
  auto timedOut = slow.get();
  EXPECT_EQ(timedOut.status, 504);
  EXPECT_EQ(timedOut.body["message"], "context deadline exceeded");
}

// A raw WebSocket handshake whose client then never reads: its socket
// buffers fill and its writes stall.
int StalledBrowser(uint16_t port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  std::string req =
      "GET /api/v1/devices/ctrl-0004/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Authorization: Bearer " +
      token + "\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(CloudServerTest, EventStreamFansOutWithoutWaitingForASlowBrowser) {
  std::string admin = Login("admin");
  std::string secret = Enroll(admin, "ctrl-0004");

  testws::Client browser;
  ASSERT_TRUE(browser.Connect(server_->port(), "/api/v1/devices/ctrl-0004/events",
                              "zelvix-cloud-v1, zelvix-cloud-token." + admin))
      << browser.error();
  EXPECT_EQ(browser.response()[boost::beast::http::field::sec_websocket_protocol], "zelvix-cloud-v1");
  EXPECT_EQ(json::parse(*browser.Read()), json::parse(R"({"type":"controller-online","data":{"online":false}})"));
  int stalled = StalledBrowser(server_->port(), admin);
  ASSERT_GE(stalled, 0);

  auto c = Controller("ctrl-0004", secret);
  ASSERT_TRUE(c);
  EXPECT_EQ(json::parse(*browser.Read())["data"]["online"], true);

  // Many large events: the stalled browser's queue fills and drops; the
  // controller's writes and the reading browser are not held up.
  const std::string pad(8000, 'x');
  constexpr int kEvents = 600;
  auto reader = std::async(std::launch::async, [&] {
    int got = 0;
    bool last = false;
    while (!last) {
      auto m = browser.Read(20s);
      if (!m) break;
      ++got;
      last = m->find("\"n\":" + std::to_string(kEvents - 1) + "}") != std::string::npos;
    }
    return std::make_pair(got, last);
  });
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(c->Write(R"({"type":"event","event":{"type":"canlog","data":")" + pad + R"(","n":)" +
                         std::to_string(i) + "}}"));
  }
  auto writing = std::chrono::steady_clock::now() - t0;
  auto [got, sawLast] = reader.get();
  EXPECT_TRUE(sawLast) << got << " events read";
  EXPECT_LT(writing, 15s);
  // The controller still answers relays at once.
  auto f = std::async(std::launch::async,
                      [&] { return Do("GET", "/api/v1/devices/ctrl-0004/relay/api/devices", "", admin); });
  Serve(*c, 200, "[]");
  EXPECT_EQ(f.get().status, 200);
  ::close(stalled);
}

}  // namespace

// A browser on an event stream that announces a 2^36-byte frame, or sends
// a message that never ends, is closed with 1009; the cloud serves the next
// browser as before.
TEST_F(CloudServerTest, OversizedBrowserMessagesCloseTheStreamWith1009) {
  std::string admin = Login("admin");
  Enroll(admin, "ctrl-0011");
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless fragmented message" : "frame announcing 2^36 bytes");
    for (int round = 0; round < 2; ++round) {
      testws::Client browser;
      ASSERT_TRUE(browser.Connect(server_->port(), "/api/v1/devices/ctrl-0011/events",
                                  "zelvix-cloud-v1, zelvix-cloud-token." + admin))
          << browser.error();
      auto first = browser.Read();
      ASSERT_TRUE(first);
      EXPECT_EQ(json::parse(*first)["type"], "controller-online");
      if (round == 0) {
        EXPECT_EQ(testws::SendOversized(browser, endless, httpserver::kDefaultReadMessageMax), 1009);
      }
    }
  }
}

// With the console's tree the cloud serves the same web application as the
// controller; the API keeps its own answers, also for paths it does not have.
TEST_F(CloudServerTest, ServesTheWebConsoleBesideTheAPI) {
  static const unsigned char kIndex[] = "<!doctype html><title>console</title>";
  static const unsigned char kScript[] = "console.log(1)";
  static const base::EmbeddedFile kFiles[] = {
      {"index.html", kIndex, sizeof(kIndex) - 1},
      {"assets/app-1.js", kScript, sizeof(kScript) - 1},
  };
  server_.reset();  // serves the fixture's handler, which goes next
  api_ = std::make_unique<cloud::Server>(cloud::ServerConfig{store_, broker_, log_, "", [this] { return now_.load(); },
                                                             2s, base::EmbeddedFS(kFiles, std::size(kFiles))});
  httpserver::ServerOptions o;
  o.handler = api_->Handler();
  server_ = std::make_unique<testhttp::RunningServer>(std::move(o));

  struct Page {
    std::string path;
    int status;
    std::string body;  // empty: not checked
  };
  const Page pages[] = {
      {"/", 200, "<!doctype html><title>console</title>"},
      {"/assets/app-1.js", 200, "console.log(1)"},
      {"/controllers/abc", 200, "<!doctype html><title>console</title>"},  // a client-side route
      {"/assets/gone.js", 404, ""},
      {"/favicon.ico", 404, ""},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path);
    auto a = Do("GET", p.path);
    EXPECT_EQ(a.status, p.status);
    if (!p.body.empty()) {
      EXPECT_EQ(a.raw, p.body);
    }
    if (p.status == 404) {
      EXPECT_EQ(a.headers.Get("Content-Type").rfind("text/plain", 0), 0u);
    }
    EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(Do("GET", "/").headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Named after their content, the assets may be kept; the page is
  // revalidated, and API answers are never stored.
  EXPECT_EQ(Do("GET", "/assets/app-1.js").headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Do("GET", "/").headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(Do("GET", "/controllers/abc").headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(Do("GET", "/healthz").headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Do("GET", "/assets/app-1.js").headers.Get("Content-Type").rfind("text/javascript", 0), 0u);

  // The API is unchanged, and below /api/ nothing falls through to the page.
  EXPECT_EQ(Do("GET", "/healthz").raw, "{\"code\":0,\"data\":{\"status\":\"ok\"}}\n");
  EXPECT_EQ(Do("GET", "/api/v1/session").status, 401);
  EXPECT_EQ(Do("GET", "/api/v1/devices/x/relay/api/devices").status, 401);
  auto unknown = Do("GET", "/api/v1/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["code"], 1);
  EXPECT_EQ(unknown.body["message"], "接口不存在: GET /api/v1/nothing");
  auto method = Do("GET", "/api/v1/auth/login");
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.headers.Get("Allow"), "POST");
  EXPECT_EQ(method.body["message"], "接口不支持此请求方法: GET /api/v1/auth/login");
  std::string admin = Login("admin");
  auto me = Do("GET", "/api/v1/session", "", admin);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["data"]["username"], "admin");
}

namespace {

// Everything a member of a controller may do, by role, over HTTP; the
// owner's management routes; the audit log of it all.
TEST_F(CloudServerTest, RolesDecideWhatIsRelayedAndOnlyTheOwnerManages) {
  std::string admin = Login("admin");
  std::string viewer = NewOperator(admin, "viewer");
  std::string driver = NewOperator(admin, "driver");
  std::string secret = Enroll(admin, "ctrl-0001");
  auto c = Controller("ctrl-0001", secret);
  ASSERT_TRUE(c);
  auto share = [&](const std::string& body) {
    auto s = Do("POST", "/api/v1/devices/ctrl-0001/shares", body, admin);
    EXPECT_EQ(s.status, 200) << s.raw;
    return s;
  };
  auto claim = [&](const std::string& code, const std::string& token) {
    auto a = Do("POST", "/api/v1/device-links", json{{"code", code}}.dump(), token);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["data"];
  };
  auto viewShare = share(R"({"role":"view"})");
  EXPECT_EQ(viewShare.body["data"]["role"], "view");
  EXPECT_EQ(claim(viewShare.body["data"]["code"], viewer)["role"], "view");
  EXPECT_EQ(claim(share("").body["data"]["code"], driver)["role"], "control");
  EXPECT_EQ(Do("POST", "/api/v1/devices/ctrl-0001/shares", R"({"role":"owner"})", admin).status, 400);
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", viewer).body["data"][0]["role"], "view");

  // What reaches the controller, by role; everything else is refused by the
  // cloud before it is sent.
  const std::string relay = "/api/v1/devices/ctrl-0001/relay";
  struct Case {
    std::string method, path, token;
    bool relayed;
  };
  const Case cases[] = {
      {"GET", "/api/devices/sim0/state", viewer, true},
      {"POST", "/api/devices/sim0/joints", viewer, false},
      {"POST", "/api/gestures", viewer, false},
      {"POST", "/api/stop", viewer, true},
      {"DELETE", "/api/stop", viewer, false},
      {"POST", "/api/devices/sim0/joints", driver, true},
      {"DELETE", "/api/stop", driver, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    std::future<Message> served;
    if (k.relayed) served = std::async(std::launch::async, [&] { return Serve(*c, 200, "{\"code\":0}"); });
    auto a = Do(k.method, relay + k.path, k.method == "GET" ? "" : "{}", k.token, "X-Zelvix-Cloud-User: admin\r\n");
    if (k.relayed) {
      EXPECT_EQ(a.status, 200) << a.raw;
      Message req = served.get();
      EXPECT_EQ(req.path, k.path);
      // The cloud names the user; what the client sent under that name is gone.
      EXPECT_EQ(req.headers["X-Zelvix-Cloud-User"], std::vector<std::string>{k.token == viewer ? "viewer" : "driver"});
    } else {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body["message"], "仅有查看权限，不能控制此控制器");
      // Had it crossed, the next relayed case would read it instead of its
      // own request (the last case is relayed).
    }
  }

  // A member may not re-enrol, share or manage; a stranger does not see it.
  std::string stranger = NewOperator(admin, "stranger");
  EXPECT_EQ(Enroll(driver, "ctrl-0001", 403), "没有权限执行此操作");
  {
    // The owner's controller is still connected with its secret.
    auto served = std::async(std::launch::async, [&] { return Serve(*c, 200, "{}"); });
    EXPECT_EQ(Do("GET", relay + "/api/models", "", admin).status, 200);
    EXPECT_EQ(served.get().path, "/api/models");
  }
  struct Route {
    std::string method, target, body;
  };
  const Route routes[] = {
      {"POST", "/api/v1/devices/ctrl-0001/shares", ""},
      {"GET", "/api/v1/devices/ctrl-0001/members", ""},
      {"PUT", "/api/v1/devices/ctrl-0001", R"({"name":"Mine"})"},
      {"POST", "/api/v1/devices/ctrl-0001/transfer", R"({"username":"driver"})"},
      {"DELETE", "/api/v1/devices/ctrl-0001", ""},
  };
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.target);
    EXPECT_EQ(Do(rt.method, rt.target, rt.body, driver).status, 403);
    EXPECT_EQ(Do(rt.method, rt.target, rt.body, stranger).status, 404);
  }

  // The owner's member list, a role change, a removal.
  auto members = Do("GET", "/api/v1/devices/ctrl-0001/members", "", admin);
  ASSERT_EQ(members.status, 200) << members.raw;
  ASSERT_EQ(members.body["data"].size(), 3u);
  EXPECT_EQ(members.body["data"][0]["role"], "owner");
  json viewerEntry = members.body["data"][2];
  EXPECT_EQ(viewerEntry["username"], "viewer");
  EXPECT_TRUE(viewerEntry.contains("lastActiveAt")) << members.raw;
  const std::string viewerPath = "/api/v1/devices/ctrl-0001/members/" + viewerEntry["accountId"].get<std::string>();
  EXPECT_EQ(Do("PUT", viewerPath, R"({"role":"control"})", admin).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", viewer).body["data"][0]["role"], "control");
  EXPECT_EQ(Do("PUT", viewerPath, R"({"role":"boss"})", admin).status, 400);
  // The removed member's open event stream ends with its membership; the
  // owner's goes on and never sees the notice.
  testws::Client viewerStream, ownerStream;
  ASSERT_TRUE(viewerStream.Connect(server_->port(), "/api/v1/devices/ctrl-0001/events",
                                   "zelvix-cloud-v1, zelvix-cloud-token." + viewer));
  ASSERT_TRUE(ownerStream.Connect(server_->port(), "/api/v1/devices/ctrl-0001/events",
                                  "zelvix-cloud-v1, zelvix-cloud-token." + admin));
  ASSERT_TRUE(viewerStream.Read(5s).has_value());  // the online status
  ASSERT_TRUE(ownerStream.Read(5s).has_value());
  EXPECT_EQ(Do("DELETE", viewerPath, "", admin).status, 200);
  EXPECT_FALSE(viewerStream.Read(5s).has_value());
  EXPECT_TRUE(viewerStream.closed());
  ASSERT_TRUE(c->Write(R"({"type":"event","event":{"type":"devices","data":[]}})"));
  auto next = ownerStream.Read(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(json::parse(*next)["type"], "devices");
  EXPECT_EQ(Do("GET", relay + "/api/devices", "", viewer).status, 404);
  EXPECT_EQ(Do("DELETE", viewerPath, "", admin).status, 404);

  // Rename: kept although the controller reports its own name.
  auto renamed = Do("PUT", "/api/v1/devices/ctrl-0001", R"({"name":"Lab hand"})", admin);
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["data"]["name"], "Lab hand");
  EXPECT_EQ(renamed.body["data"]["online"], true);

  // The audit log: what moved or tried to, and who managed what.
  auto page = Do("GET", "/api/v1/audit?limit=200", "", admin);
  ASSERT_EQ(page.status, 200) << page.raw;
  std::vector<std::string> relays, actions;
  for (const auto& e : page.body["data"]["entries"]) {
    actions.push_back(e["action"]);
    if (e["action"] == "relay") {
      relays.push_back(e["username"].get<std::string>() + " " + e["detail"].get<std::string>() + " " +
                       std::to_string(e["status"].get<int>()));
    }
  }
  EXPECT_EQ(relays,
            (std::vector<std::string>{"driver DELETE /api/stop 200", "driver POST /api/devices/sim0/joints 200",
                                      "viewer DELETE /api/stop 403", "viewer POST /api/stop 200",
                                      "viewer POST /api/gestures 403", "viewer POST /api/devices/sim0/joints 403"}));
  for (const char* a : {"login", "invite", "register", "enrol", "share", "claim", "role", "remove-member", "rename"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), a), actions.end()) << a;
  }
  EXPECT_EQ(Do("GET", "/api/v1/audit?limit=x", "", admin).status, 400);
  // The driver owns nothing: an empty log.
  EXPECT_EQ(Do("GET", "/api/v1/audit", "", driver).body["data"]["entries"], json::array());

  // Transfer, then removal: the controller is told and dropped.
  auto moved = Do("POST", "/api/v1/devices/ctrl-0001/transfer", R"({"username":"Driver"})", admin);
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", admin).body["data"], json::array());
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", driver).body["data"][0]["role"], "owner");
  EXPECT_EQ(Do("POST", "/api/v1/devices/ctrl-0001/transfer", R"({"username":"nobody"})", driver).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/v1/devices/ctrl-0001", "", driver).status, 200);
  auto told = c->Read(3s);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(json::parse(*told)["type"], "removed");
  EXPECT_FALSE(c->Read(5s).has_value());
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", driver).body["data"], json::array());
  // Coming back later (it may have been offline at the removal), the
  // controller hears the same with its own secret, on either route; any
  // other secret or id is just not authenticated.
  struct Attempt {
    const char* what;
    std::string method, path, secret, id;
    int want;
  };
  const Attempt attempts[] = {
      {"link with its secret", "GET", "/api/v1/device/connect", secret, "ctrl-0001", 410},
      {"account link with its secret", "POST", "/api/v1/device/link", secret, "ctrl-0001", 410},
      {"another secret", "GET", "/api/v1/device/connect", "not-the-secret", "ctrl-0001", 401},
      {"its secret under another id", "GET", "/api/v1/device/connect", secret, "ctrl-0002", 401},
      {"no secret", "GET", "/api/v1/device/connect", "", "ctrl-0001", 401},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.what);
    auto r = Do(a.method, a.path, a.method == "POST" ? R"({"code":"x"})" : "", a.secret,
                "X-Zelvix-Device-ID: " + a.id + "\r\n");
    EXPECT_EQ(r.status, a.want) << r.raw;
    EXPECT_EQ(r.headers.Get("X-Zelvix-Device-Removed"), a.want == 410 ? "1" : "");
    if (a.want == 410) {
      EXPECT_EQ(r.body["message"], "控制器已从云端移除，需要重新登记");
    }
  }
}

TEST(ViewerMayRelay, ReadsAndEngagingTheStopOnly) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "/api/devices", true},
      {"HEAD", "/api/devices", true},
      {"POST", "/api/stop", true},
      {"POST", "/api/stop?x=1", true},
      {"DELETE", "/api/stop", false},
      {"POST", "/api/stop/", false},
      {"POST", "/api/devices/a/joints", false},
      {"PUT", "/api/devices/a/configuration", false},
      {"POST", "/api/dances/stop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(cloud::ViewerMayRelay(c.method, c.path), c.allowed);
  }
}

}  // namespace
