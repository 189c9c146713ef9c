// The access gate and the controller routes: who counts as local, where
// tokens are taken from, what each route answers, and what an attacker
// outside the local network can and cannot do.
#include "api/remote_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "api/hub.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/files.h"
#include "cloudprotocol/protocol.h"
#include "config/descriptors.h"
#include "httpserver/http_client.h"
#include "motion/motion.h"
#include "testutil/status.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kPublic = "203.0.113.7:5555";
constexpr std::string_view kLAN = "192.168.1.20:40000";

const unsigned char kIndex[] = "<!doctype html><title>app</title>";
const base::EmbeddedFile kWeb[] = {{"index.html", kIndex, sizeof kIndex - 1}};

// A code that is certainly not the current one.
std::string WrongCode(const std::string& code) {
  std::string w = code;
  w[0] = w[0] == '9' ? '0' : static_cast<char>(w[0] + 1);
  return w;
}

struct Call {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  Call(std::string m, std::string t, std::string r, HeaderList h = {}, std::string b = "")
      : method(std::move(m)), target(std::move(t)), remote(std::move(r)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string target;
  std::string remote;
  HeaderList headers;
  std::string body;
};

class RemoteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-api-gate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dataDir_ = root_ + "/data";
    log_ = std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view line) {
      std::lock_guard l(logMu_);
      logText_ += line;
    });
    auto reg = config::LoadRegistry();
    ASSERT_OK(reg);
    reg_ = *reg;
    // Some cases make many wrong attempts from many sources on purpose; the
    // budget for all sources together has its own tests.
    auto a = remote::Open(dataDir_ + "/controller.json", "Bench Hand", {.logger = log_, .globalFailureBudget = 1000});
    ASSERT_OK(a);
    access_ = std::move(a).value();
    api_ = api::NewServer({.registry = reg_,
                           .events = api::hub::New(log_),
                           .motion = motion::Arbiter::New(nullptr, log_),
                           .web = base::EmbeddedFS(kWeb, std::size(kWeb)),
                           .log = log_,
                           .access = access_,
                           .allowedOrigins = {"https://app.example"},
                           .version = "v26.9.3"});
    handler_ = api_->Handler();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  httpserver::BufferedResponse Do(const Call& c, const httpserver::Handler* h = nullptr) {
    httpserver::Request req;
    req.method = c.method;
    req.target = c.target;
    req.remoteAddr = c.remote;
    req.headers.Set("Host", "controller.example:7081");
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    req.body = c.body;
    return httpserver::ServeInMemory(h ? *h : handler_, req);
  }

  static nlohmann::json Body(const httpserver::BufferedResponse& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // Pairs from a LAN address and returns the credential's JSON.
  nlohmann::json PairOK(std::string name, std::string_view remote = "10.9.9.9:1") {
    auto r = Do({"POST",
                 "/api/controller/pair",
                 std::string(remote),
                 {},
                 nlohmann::json{{"code", access_->PairingCode()}, {"name", name}}.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"];
  }

  std::string LogText() {
    std::lock_guard l(logMu_);
    return logText_;
  }

  std::string root_, dataDir_;
  std::mutex logMu_;
  std::string logText_;
  base::LoggerPtr log_;
  model::RegistryPtr reg_;
  std::shared_ptr<remote::Access> access_;
  api::ServerPtr api_;
  httpserver::Handler handler_;
};

TEST(GateHelpersTest, LocalAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.200.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"localhost", true},
      {" LocalHost ", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.0.5", true},
      {"192.169.0.1", false},
      {"169.254.7.7", true},
      {"169.255.0.1", false},
      {"fe80::1%eth0", true},
      {"[fe80::1%25eth0]", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe00::1", false},
      {"::ffff:192.168.1.2", true},
      {"::ffff:8.8.8.8", false},
      {"203.0.113.7", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"example.com", false},
      {"localhost.evil.example", false},
      {"10.0.0.1.evil", false},
      {"127.0.0.1:80", false},
      {"010.0.0.1", false},
      {"%eth0", false},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(api::isLocalAddress(host), want);
  }
}

TEST(GateHelpersTest, RemoteHostPathsAndPairingSources) {
  const std::pair<const char*, const char*> hosts[] = {
      {"1.2.3.4:5", "1.2.3.4"},
      {"[::1]:80", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"::1", "::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"127.0.0.1:0", "127.0.0.1"},
      {"", ""},
      {"[::1]", "[::1]"},
  };
  for (const auto& [addr, want] : hosts) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(api::remoteHost(addr), want);
  }

  const std::pair<const char*, bool> paths[] = {
      {"/api/devices", true},
      {"/ws", true},
      {"/", false},
      {"/index.html", false},
      {"/api", false},
      {"/ws/", false},
      {"/wsx", false},
      {"//api/devices", true},
      {"/x/../api/devices", true},
      {"/./ws", true},
      {"/assets/app.js", false},
      {"/API/devices", false},
  };
  for (const auto& [path, want] : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(api::isProtectedPath(path), want);
  }

  const std::pair<const char*, const char*> sources[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [host, want] : sources) {
    SCOPED_TRACE(host);
    EXPECT_EQ(api::pairingSource(host), want);
  }

  EXPECT_EQ(api::normalizeClientHeader("  app\x01-2\x7f\t "), "app-2");
  EXPECT_EQ(api::normalizeClientHeader(std::string(200, 'a')), std::string(96, 'a'));
  // 95 ASCII bytes and a three-byte character: the character is not cut.
  EXPECT_EQ(api::normalizeClientHeader(std::string(95, 'a') + "控x"), std::string(95, 'a'));
}

// The principal each caller gets, decided by the gate in front of a handler
// that only reports it.
TEST_F(RemoteAccessTest, PrincipalAndTokenSources) {
  const std::string token = PairOK("tablet")["token"];
  const std::string clientID = access_->Clients().at(0).id;
  httpserver::Handler echo = api::withRemoteAccess(api_, [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const auto* p = api::principalFromRequest(r);
    api::writeData(w, p ? api::json{{"id", p->id}, {"name", p->name}, {"local", p->local}} : api::json(nullptr));
  });

  struct Case {
    const char* label;
    Call call;
    int status;
    std::string id;  // "" with status 200: passed without a principal
  };
  const std::string bearer = "Bearer " + token;
  const std::vector<Case> cases = {
      {"LAN, no headers", {"GET", "/api/devices", std::string(kLAN)}, 200, "local:local"},
      {"LAN app id", {"GET", "/api/devices", std::string(kLAN), {{"X-Zelvix-Client", " app-7 "}}}, 200, "local:app-7"},
      {"relayed cloud request", {"GET", "/api/devices", "127.0.0.1:0"}, 200, "local:local"},
      {"IPv6 link-local with zone", {"GET", "/api/devices", "[fe80::2%eth0]:9"}, 200, "local:local"},
      {"web page from outside", {"GET", "/index.html", std::string(kPublic)}, 200, ""},
      {"public info", {"GET", "/api/controller/info", std::string(kPublic)}, 200, ""},
      {"public pair", {"POST", "/api/controller/pair", std::string(kPublic)}, 200, ""},
      {"pair with GET is not public", {"GET", "/api/controller/pair", std::string(kPublic)}, 401, ""},
      {"outside, no token", {"GET", "/api/devices", std::string(kPublic)}, 401, ""},
      {"forged client header", {"GET", "/api/devices", std::string(kPublic), {{"X-Zelvix-Client", "local"}}}, 401, ""},
      {"forged forwarding header",
       {"GET", "/api/devices", std::string(kPublic), {{"X-Forwarded-For", "192.168.1.2"}, {"X-Real-IP", "127.0.0.1"}}},
       401,
       ""},
      {"bearer", {"GET", "/api/devices", std::string(kPublic), {{"Authorization", bearer}}}, 200, clientID},
      {"lower-case scheme",
       {"GET", "/api/devices", std::string(kPublic), {{"Authorization", "bearer " + token}}},
       200,
       clientID},
      {"blanks around",
       {"GET", "/api/devices", std::string(kPublic), {{"Authorization", "  BEARER    " + token + "  "}}},
       200,
       clientID},
      {"tab instead of blank",
       {"GET", "/api/devices", std::string(kPublic), {{"Authorization", "Bearer\t" + token}}},
       401,
       ""},
      {"no blank", {"GET", "/api/devices", std::string(kPublic), {{"Authorization", "Bearer" + token}}}, 401, ""},
      {"blank inside token",
       {"GET",
        "/api/devices",
        std::string(kPublic),
        {{"Authorization", "Bearer " + token.substr(0, 10) + " " + token.substr(10)}}},
       401,
       ""},
      {"other scheme", {"GET", "/api/devices", std::string(kPublic), {{"Authorization", "Basic " + token}}}, 401, ""},
      {"bare token", {"GET", "/api/devices", std::string(kPublic), {{"Authorization", token}}}, 401, ""},
      {"changed token", {"GET", "/api/devices", std::string(kPublic), {{"Authorization", bearer + "x"}}}, 401, ""},
      {"scheme only", {"GET", "/api/devices", std::string(kPublic), {{"Authorization", "Bearer "}}}, 401, ""},
      {"query token on an API path", {"GET", "/api/devices?access_token=" + token, std::string(kPublic)}, 401, ""},
      {"query token on a spelling of an API path",
       {"GET", "//api/devices?access_token=" + token, std::string(kPublic)},
       401,
       ""},
      // A token in the URL would end up in logs and browser history.
      {"query token on /ws", {"GET", "/ws?access_token=" + token, std::string(kPublic)}, 401, ""},
      {"query token with blanks on /ws",
       {"GET", "/ws?access_token=%20" + token + "%20", std::string(kPublic)},
       401,
       ""},
      {"subprotocol on /ws",
       {"GET", "/ws", std::string(kPublic), {{"Sec-WebSocket-Protocol", "zelvix-v1, zelvix-token." + token}}},
       200,
       clientID},
      {"subprotocol on an API path",
       {"GET", "/api/devices", std::string(kPublic), {{"Sec-WebSocket-Protocol", "zelvix-token." + token}}},
       401,
       ""},
      {"wrong bearer wins over a good query token",
       {"GET", "/ws?access_token=" + token, std::string(kPublic), {{"Authorization", "Bearer nope"}}},
       401,
       ""},
      {"empty subprotocol token does not fall back to the query",
       {"GET", "/ws?access_token=" + token, std::string(kPublic), {{"Sec-WebSocket-Protocol", "zelvix-token."}}},
       401,
       ""},
      {"escaped API path", {"GET", "/%61pi/devices", std::string(kPublic)}, 401, ""},
      {"dot segments", {"GET", "/assets/../api/devices", std::string(kPublic)}, 401, ""},
      {"unparsable remote", {"GET", "/api/devices", "garbage"}, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Do(c.call, &echo);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto j = Body(r);
    if (c.status == 401) {
      EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer realm=\"ZelvixBot\"");
      EXPECT_EQ(r.body, "{\"code\":1,\"message\":\"需要先与控制服务配对\"}\n");
    } else if (c.id.empty()) {
      EXPECT_TRUE(j["data"].is_null()) << r.body;
    } else {
      EXPECT_EQ(j["data"]["id"], c.id);
      EXPECT_EQ(j["data"]["local"], c.id.starts_with("local:"));
    }
  }
}

TEST_F(RemoteAccessTest, SessionLeaseAndInfoThroughTheFullHandler) {
  auto cred = PairOK("phone");
  const std::string token = cred["token"];
  const std::string auth = "Bearer " + token;

  auto session = Do({"GET",
                     "/api/controller/session",
                     std::string(kLAN),
                     {{"X-Zelvix-Client", "app-1"}, {"X-Zelvix-Client-Name", "Pad\x01"}}});
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body,
            "{\"code\":0,\"data\":{\"id\":\"local:app-1\",\"name\":\"Pad\",\"local\":true,\"sharedControl\":true}}\n");
  auto plain = Do({"GET", "/api/controller/session", std::string(kLAN)});
  EXPECT_EQ(plain.body,
            "{\"code\":0,\"data\":{\"id\":\"local:local\",\"name\":\"Local dashboard\",\"local\":true,"
            "\"sharedControl\":true}}\n");

  auto remoteSession = Do({"GET", "/api/controller/session", std::string(kPublic), {{"Authorization", auth}}});
  EXPECT_EQ(Body(remoteSession)["data"]["id"], cred["client"]["id"]);
  EXPECT_EQ(Body(remoteSession)["data"]["local"], false);

  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto lease = Do({method, "/api/controller/lease", std::string(kPublic), {{"Authorization", auth}}, "{not json"});
    EXPECT_EQ(lease.status, 200);
    EXPECT_EQ(lease.body, "{\"code\":0,\"data\":{\"ownerId\":" + cred["client"]["id"].dump() +
                              ",\"ownerName\":\"phone\",\"heldBySelf\":true}}\n");
  }

  const std::string prefix = "{\"code\":0,\"data\":{\"id\":\"" + access_->ID() + "\",\"name\":\"Bench Hand\"," +
                             "\"apiVersion\":\"v1\",\"version\":\"v26.9.3\",\"os\":\"linux\",\"secure\":false,";
  EXPECT_EQ(Do({"GET", "/api/controller/info", std::string(kLAN)}).body,
            prefix + "\"authRequired\":false,\"pairingAvailable\":false,\"pairedClients\":1}}\n");
  EXPECT_EQ(Do({"GET", "/api/controller/info", std::string(kPublic)}).body,
            prefix + "\"authRequired\":true,\"pairingAvailable\":true,\"pairedClients\":1}}\n");

  // The gate sits behind CORS: a preflight from outside needs no token, a
  // foreign origin is refused before the gate, and a method the API does not
  // know on an API path is still guarded.
  auto preflight = Do({"OPTIONS", "/api/devices", std::string(kPublic), {{"Origin", "https://app.example"}}});
  EXPECT_EQ(preflight.status, 204);
  auto foreign = Do({"GET", "/api/devices", std::string(kPublic), {{"Origin", "https://evil.example"}}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Do({"PUT", "/api/devices", std::string(kPublic)}).status, 401);
  auto wrong = Do({"PUT", "/api/devices", std::string(kLAN)});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_THAT(wrong.body, HasSubstr("\"code\":1"));
}

TEST_F(RemoteAccessTest, ClientsRevokeAndPairingCode) {
  auto first = PairOK("first");
  auto second = PairOK("second");
  const std::string auth1 = "Bearer " + first["token"].get<std::string>();
  const std::string auth2 = "Bearer " + second["token"].get<std::string>();

  auto list = Do({"GET", "/api/controller/clients", std::string(kPublic), {{"Authorization", auth1}}});
  ASSERT_EQ(list.status, 200);
  auto clients = Body(list)["data"];
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0], first["client"]);
  EXPECT_EQ(clients[1], second["client"]);
  EXPECT_THAT(list.body, Not(HasSubstr("tokenHash")));
  EXPECT_THAT(list.body, Not(HasSubstr(remote::TokenHash(first["token"].get<std::string>()))));

  auto unknown = Do({"DELETE", "/api/controller/clients/nope", std::string(kLAN)});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"code\":1,\"message\":\"已配对客户端不存在\"}\n");
  EXPECT_EQ(Do({"DELETE", "/api/controller/clients/" + second["client"]["id"].get<std::string>(), std::string(kPublic)})
                .status,
            401);

  auto revoked = Do({"DELETE",
                     "/api/controller/clients/" + second["client"]["id"].get<std::string>(),
                     std::string(kPublic),
                     {{"Authorization", auth1}}});
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"code\":0}\n");
  EXPECT_EQ(Do({"GET", "/api/controller/session", std::string(kPublic), {{"Authorization", auth2}}}).status, 401);
  EXPECT_EQ(Do({"GET", "/api/controller/session", std::string(kPublic), {{"Authorization", auth1}}}).status, 200);

  // The pairing code: local callers only, never cached.
  auto code = Do({"GET", "/api/controller/pairing-code", std::string(kLAN)});
  ASSERT_EQ(code.status, 200);
  EXPECT_EQ(code.body, "{\"code\":0,\"data\":{\"code\":\"" + access_->PairingCode() + "\"}}\n");
  EXPECT_EQ(code.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Do({"GET", "/api/controller/pairing-code", "127.0.0.1:0"}).status, 200);
  auto paired = Do({"GET", "/api/controller/pairing-code", std::string(kPublic), {{"Authorization", auth1}}});
  EXPECT_EQ(paired.status, 403);
  EXPECT_EQ(paired.body, "{\"code\":1,\"message\":\"仅限局域网访问\"}\n");
  auto stranger = Do({"GET", "/api/controller/pairing-code", std::string(kPublic), {{"X-Zelvix-Client", "local"}}});
  EXPECT_EQ(stranger.status, 401);
  EXPECT_THAT(stranger.body, Not(HasSubstr(access_->PairingCode())));
}

TEST_F(RemoteAccessTest, PairingAnswersAndWrongCodesFromManySources) {
  const std::string code = access_->PairingCode();
  const std::string wrong = WrongCode(code);
  auto pair = [&](std::string_view remote, const std::string& body) {
    return Do({"POST", "/api/controller/pair", std::string(remote), {}, body});
  };
  auto codeBody = [](const std::string& c) { return nlohmann::json{{"code", c}, {"name", "x"}}.dump(); };

  // Malformed bodies never reach the identity.
  const std::pair<const char*, const char*> bad[] = {
      {"", "{\"code\":1,\"message\":\"请求体无效: EOF\"}\n"},
      {"{\"code\":\"1\",\"extra\":1}", "{\"code\":1,\"message\":\"请求体无效: json: unknown field \\\"extra\\\"\"}\n"},
      {"{\"code\":123456}", nullptr},
  };
  for (const auto& [body, want] : bad) {
    SCOPED_TRACE(body);
    auto r = pair(kPublic, body);
    EXPECT_EQ(r.status, 400);
    if (want) {
      EXPECT_EQ(r.body, want);
    }
    EXPECT_THAT(r.body, StartsWith("{\"code\":1,\"message\":\"请求体无效: "));
  }

  // Many sources, four wrong codes each: all refused as wrong, none blocked.
  for (int i = 1; i <= 40; ++i) {
    std::string src = "198.51.100." + std::to_string(i) + ":4000";
    for (int k = 0; k < 4; ++k) {
      auto r = pair(src, codeBody(wrong));
      ASSERT_EQ(r.status, 400) << src;
      ASSERT_EQ(r.body, "{\"code\":1,\"message\":\"配对码无效\"}\n");
    }
  }
  // The fifth from one source blocks it, even for the right code, with or
  // without blanks around it.
  EXPECT_EQ(pair("198.51.100.1:4001", codeBody(wrong)).status, 429);
  for (const std::string& c : {code, " " + code + " "}) {
    auto r = pair("198.51.100.1:4002", codeBody(c));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "{\"code\":1,\"message\":\"配对尝试过多，请稍后重试\"}\n");
  }
  // Codes of other shapes are wrong codes.
  int shape = 0;
  for (const std::string& c : {std::string(""), code + "0", code.substr(1), std::string("12345a"), std::string(6, ' '),
                               code.substr(0, 3) + " " + code.substr(3)}) {
    SCOPED_TRACE("code shape " + std::to_string(shape));
    auto r = pair("198.51.100." + std::to_string(200 + shape++) + ":1", codeBody(c));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"code\":1,\"message\":\"配对码无效\"}\n");
  }
  // A source with failures that gets the code right pairs, with blanks around.
  auto ok = pair("198.51.100.2:4000", codeBody(" " + code + " "));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  auto cred = Body(ok)["data"];
  EXPECT_EQ(cred["client"]["name"], "x");
  EXPECT_EQ(cred["token"].get<std::string>().size(), 43u);
  EXPECT_THAT(LogText(), HasSubstr("msg=新客户端已配对 client=x remote=198.51.100.2"));

  // Rotating addresses inside one IPv6 /64 does not buy more attempts.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(pair("[2001:db8:5:6::" + std::to_string(i) + "]:443", codeBody(wrong)).status, 400);
  }
  EXPECT_EQ(pair("[2001:db8:5:6:ffff::1]:443", codeBody(wrong)).status, 429);
  EXPECT_EQ(pair("[2001:db8:5:6::99]:443", codeBody(code)).status, 429);
  EXPECT_EQ(pair("[2001:db8:5:7::1]:443", codeBody(code)).status, 200);
}

TEST_F(RemoteAccessTest, ClientLimitAndMissingIdentity) {
  for (size_t i = access_->Clients().size(); i < remote::kMaxClients; ++i) PairOK("c" + std::to_string(i));
  auto full = Do(
      {"POST", "/api/controller/pair", std::string(kLAN), {}, nlohmann::json{{"code", access_->PairingCode()}}.dump()});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, "{\"code\":1,\"message\":\"已配对客户端数量已达上限\"}\n");

  // Without an identity there is no gate: nobody is asked for a token, the
  // pairing routes are off and nobody has a session.
  auto bare = api::NewServer({.registry = reg_,
                              .events = api::hub::New(log_),
                              .motion = motion::Arbiter::New(nullptr, log_),
                              .log = log_,
                              .version = "v1"});
  auto h = bare->Handler();
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"POST", "/api/controller/pair", 501, "远程配对未启用"},
      {"GET", "/api/controller/clients", 501, "远程配对未启用"},
      {"DELETE", "/api/controller/clients/x", 501, "远程配对未启用"},
      {"GET", "/api/controller/pairing-code", 501, "远程配对未启用"},
      {"GET", "/api/controller/session", 401, "需要先与控制服务配对"},
      {"POST", "/api/controller/lease", 401, "需要先与控制服务配对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Do({c.method, c.target, std::string(kPublic), {}, "{\"code\":\"1\"}"}, &h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r)["message"], c.message);
    EXPECT_FALSE(r.headers.Has("WWW-Authenticate"));
  }
  auto info = Body(Do({"GET", "/api/controller/info", std::string(kPublic)}, &h))["data"];
  EXPECT_FALSE(info.contains("id"));
  EXPECT_EQ(info["authRequired"], false);
  EXPECT_EQ(info["pairedClients"], 0);
}

TEST_F(RemoteAccessTest, UnwritableDataDirectoryKeepsMemoryAndFileInAgreement) {
  auto first = PairOK("first");
  const std::string path = dataDir_ + "/controller.json";
  const std::string before = base::ReadFile(path).value_or("");
  // Even root cannot create a file below a regular file.
  fs::rename(dataDir_, dataDir_ + ".moved");
  ASSERT_OK(base::WriteFile(dataDir_, "not a directory", 0644));

  auto failed = Do({"POST",
                    "/api/controller/pair",
                    std::string(kPublic),
                    {},
                    nlohmann::json{{"code", access_->PairingCode()}, {"name", "second"}}.dump()});
  EXPECT_EQ(failed.status, 400);
  EXPECT_THAT(Body(failed)["message"].get<std::string>(), StartsWith("创建控制服务数据目录: "));
  EXPECT_THAT(failed.body, Not(HasSubstr("\"token\"")));
  EXPECT_THAT(LogText(), Not(HasSubstr("client=second")));

  const std::string revokePath = "/api/controller/clients/" + first["client"]["id"].get<std::string>();
  auto notRevoked = Do({"DELETE", revokePath, std::string(kLAN)});
  EXPECT_EQ(notRevoked.status, 404);
  EXPECT_THAT(Body(notRevoked)["message"].get<std::string>(), StartsWith("创建控制服务数据目录: "));

  // Memory still holds exactly what the file holds.
  auto listed = Body(Do({"GET", "/api/controller/clients", std::string(kLAN)}))["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], first["client"]);
  EXPECT_EQ(Do({"GET",
                "/api/controller/session",
                std::string(kPublic),
                {{"Authorization", "Bearer " + first["token"].get<std::string>()}}})
                .status,
            200);
  fs::remove(dataDir_);
  fs::rename(dataDir_ + ".moved", dataDir_);
  EXPECT_EQ(base::ReadFile(path).value_or("?"), before);
  auto reopened = remote::Open(path, "", {.logger = log_});
  ASSERT_OK(reopened);
  EXPECT_EQ((*reopened)->Clients(), access_->Clients());

  // Once the directory is back, pairing works again.
  EXPECT_EQ(Do({"POST",
                "/api/controller/pair",
                std::string(kPublic),
                {},
                nlohmann::json{{"code", access_->PairingCode()}, {"name", "third"}}.dump()})
                .status,
            200);
}

// A whole pairing run over a real socket, the caller made to look like it
// comes from outside: nothing secret reaches the log.
TEST_F(RemoteAccessTest, NoSecretInTheLogOfAPairingRunOverHTTP) {
  std::string forged = std::string(kPublic);
  httpserver::ServerOptions opts;
  opts.log = log_;
  opts.handler = [this, &forged](httpserver::ResponseWriter& w, httpserver::Request& r) {
    r.remoteAddr = forged;
    handler_(w, r);
  };
  testhttp::RunningServer server(opts);
  ASSERT_GT(server.port(), 0);
  const uint16_t port = server.port();
  const std::string code = access_->PairingCode();
  const std::string wrong = WrongCode(code);
  auto body = [](const std::string& c, const std::string& name) {
    return nlohmann::json{{"code", c}, {"name", name}}.dump();
  };

  EXPECT_EQ(testhttp::Do(port, "GET", "/api/controller/info").status, 200);
  for (int i = 0; i < 6; ++i) testhttp::Do(port, "POST", "/api/controller/pair", body(wrong, "mallory"));
  forged = "198.51.100.9:7000";
  auto paired = testhttp::Do(port, "POST", "/api/controller/pair", body(code, "tablet"));
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto cred = nlohmann::json::parse(paired.body)["data"];
  const std::string token = cred["token"];
  const std::string id = cred["client"]["id"];

  EXPECT_EQ(testhttp::Do(port, "GET", "/api/controller/session", "", "Authorization: Bearer " + token + "\r\n").status,
            200);
  // Past the gate: the event hub itself answers this plain GET (it is no
  // WebSocket upgrade) with 400, where a refused token gives 401; a token
  // in the URL is refused however good.
  EXPECT_EQ(
      testhttp::Do(port, "GET", "/ws", "", "Sec-WebSocket-Protocol: zelvix-v1, zelvix-token." + token + "\r\n").status,
      400);
  EXPECT_EQ(testhttp::Do(port, "GET", "/ws?access_token=" + token).status, 401);
  EXPECT_EQ(testhttp::Do(port, "GET", "/ws?access_token=" + token + "x").status, 401);
  EXPECT_EQ(testhttp::Do(port, "GET", "/api/devices?access_token=" + token).status, 401);
  EXPECT_EQ(testhttp::Do(port, "GET", "/api/controller/session", "", "Authorization: Bearer " + token + "x\r\n").status,
            401);
  forged = std::string(kLAN);
  EXPECT_EQ(testhttp::Do(port, "GET", "/api/controller/pairing-code").status, 200);
  EXPECT_EQ(testhttp::Do(port, "DELETE", "/api/controller/clients/" + id).status, 200);

  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("msg=新客户端已配对 client=tablet remote=198.51.100.9"));
  EXPECT_THAT(log, HasSubstr("203.0.113.7"));  // the block was recorded
  for (const std::string& secret : {code, wrong, token, remote::TokenHash(token)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace

namespace {

// The controller's cloud link on its console: whoever is admitted reads it;
// only a caller on the local network forgets the enrolment.
TEST_F(RemoteAccessTest, CloudLinkIsReadByAllAndUnlinkedOnlyLocally) {
  int unlinks = 0;
  bool enrolled = true;
  api_->SetCloudLink({[&] {
                        return nlohmann::ordered_json{{"enrolled", enrolled}, {"connected", enrolled}};
                      },
                      [&] {
                        ++unlinks;
                        enrolled = false;
                        return base::Error();
                      }});
  const std::string auth = "Bearer " + PairOK("remote")["token"].get<std::string>();
  auto read = Do({"GET", "/api/controller/cloud", std::string(kPublic), {{"Authorization", auth}}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Body(read)["data"], nlohmann::json({{"enrolled", true}, {"connected", true}}));

  auto remote = Do({"DELETE", "/api/controller/cloud", std::string(kPublic), {{"Authorization", auth}}});
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(Body(remote)["message"], "仅限局域网访问");
  EXPECT_EQ(Do({"DELETE", "/api/controller/cloud", std::string(kPublic)}).status, 401);
  EXPECT_EQ(unlinks, 0);

  auto local = Do({"DELETE", "/api/controller/cloud", std::string(kLAN)});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(Body(local)["data"], nlohmann::json({{"enrolled", false}, {"connected", false}}));
  EXPECT_EQ(unlinks, 1);
}

// Who drives, as the consoles hear it: only a request the cloud link marked
// with its user names a cloud user; a header of that name sent by anybody
// else names nobody.
TEST_F(RemoteAccessTest, OnlyTheCloudLinkNamesACloudUser) {
  auto sub = api_->SubscribeEvents(16);
  auto cloudDrivers = [&] {
    std::vector<std::string> out;
    while (auto e = sub.queue->TryPop()) {
      if (e->type == api::kEventCloudDriver)
        out.push_back(e->data["iface"].get<std::string>() + " " + e->data["user"].get<std::string>());
    }
    return out;
  };
  Do({"POST", "/api/devices/sim0/joints", std::string(kLAN), {{"X-Zelvix-Cloud-User", "mallory"}}, "{}"});
  EXPECT_EQ(cloudDrivers(), std::vector<std::string>{});

  auto relayed = [&](const std::string& method, const std::string& target) {
    httpserver::Request req;
    req.method = method;
    req.target = target;
    req.remoteAddr = "127.0.0.1:0";
    req.headers.Set("Host", "localhost");
    req.values[cloudprotocol::kCloudUserValue] = std::string("alice");
    req.body = method == "GET" ? "" : "{}";
    return httpserver::ServeInMemory(handler_, req);
  };
  relayed("GET", "/api/devices/sim0/state");  // reads name nobody
  relayed("POST", "/api/devices/sim1/joints");
  relayed("POST", "/api/stop");  // not one hand
  EXPECT_EQ(cloudDrivers(), std::vector<std::string>{"sim1 alice"});
  EXPECT_THAT(LogText(), HasSubstr("msg=云端用户请求 user=alice method=POST path=/api/devices/sim1/joints"));
  EXPECT_THAT(LogText(), HasSubstr("msg=云端用户请求 user=alice method=POST path=/api/stop"));
  EXPECT_THAT(LogText(), Not(HasSubstr("user=mallory")));
  sub.unsubscribe();
}

}  // namespace
