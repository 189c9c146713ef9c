#include "api/server.h"
#include "api/hub.h"
#include "motion/motion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/respond.h"
#include "config/descriptors.h"
#include "httpserver/http_client.h"
#include "testutil/status.h"
#include "web/embedded.h"

namespace {

using testhttp::RunningServer;
using ::testing::HasSubstr;
using ::testing::Not;

base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

model::RegistryPtr Catalogue() {
  auto reg = config::LoadRegistry();
  EXPECT_OK(reg);
  return reg.ok() ? *reg : nullptr;
}

const unsigned char kIndex[] = "<!doctype html><title>app</title>";
const unsigned char kApp[] = "export const x = 1;";
const base::EmbeddedFile kWeb[] = {
    {"index.html", kIndex, sizeof kIndex - 1},
    {"assets/app.js", kApp, sizeof kApp - 1},
    {"vendor/lib/readme.txt", kApp, sizeof kApp - 1},
};

httpserver::ServerOptions Serving(const api::ServerPtr& api) {
  httpserver::ServerOptions o;
  o.handler = api->Handler();
  o.log = QuietLog();
  return o;
}

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = Catalogue();
    ASSERT_TRUE(reg_);
    api_ = api::NewServer({.registry = reg_,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(nullptr, QuietLog()),
                           .web = base::EmbeddedFS(kWeb, std::size(kWeb)),
                           .log = QuietLog(),
                           .allowedOrigins = {" https://app.example ", "", "capacitor://localhost"},
                           .secure = true,
                           .version = "v26.9.3",
                           .fingerprint = std::string(64, 'a')});
    server_ = std::make_unique<RunningServer>(Serving(api_));
  }
  uint16_t port() const { return server_->port(); }

  model::RegistryPtr reg_;
  api::ServerPtr api_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(APITest, ControllerInfo) {
  auto r = testhttp::Do(port(), "GET", "/api/controller/info");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"code\":0,\"data\":{\"apiVersion\":\"v1\",\"version\":\"v26.9.3\",\"os\":\"linux\","
            "\"secure\":true,\"fingerprint\":\"" +
                std::string(64, 'a') + "\",\"authRequired\":false,\"pairingAvailable\":false,\"pairedClients\":0}}\n");

  // Without the option: version "dev", no fingerprint, not secure.
  auto plain = api::NewServer({.registry = reg_,
                               .events = api::hub::New(QuietLog()),
                               .motion = motion::Arbiter::New(nullptr, QuietLog()),
                               .log = QuietLog()});
  httpserver::Request req;
  req.method = "GET";
  req.target = "/api/controller/info";
  auto resp = httpserver::ServeInMemory(plain->Handler(), req);
  EXPECT_EQ(resp.body,
            "{\"code\":0,\"data\":{\"apiVersion\":\"v1\",\"version\":\"dev\",\"os\":\"linux\","
            "\"secure\":false,\"authRequired\":false,\"pairingAvailable\":false,\"pairedClients\":0}}\n");
}

TEST_F(APITest, Models) {
  auto all = testhttp::Do(port(), "GET", "/api/models");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto doc = api::json::parse(all.body);
  EXPECT_EQ(doc.size(), 2u) << "code and data only";
  EXPECT_EQ(doc["code"], 0);
  ASSERT_EQ(doc["data"].size(), reg_->Size());
  size_t i = 0;
  for (const auto& d : reg_->All()) {
    EXPECT_EQ(doc["data"][i++], model::ToJSON(*d)) << d->model;
  }

  auto r2 = testhttp::Do(port(), "GET", "/api/models/R2");
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "{\"code\":0,\"data\":" + api::jsonText(model::ToJSON(*reg_->Get("R2"))) + "}\n");

  auto head = testhttp::Do(port(), "HEAD", "/api/models/R2");
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(r2.body.size()));
  EXPECT_EQ(head.body, "");

  for (const char* missing : {"/api/models/R99", "/api/models/r2", "/api/models/%20"}) {
    SCOPED_TRACE(missing);
    auto nf = testhttp::Do(port(), "GET", missing);
    ASSERT_TRUE(nf.ok);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(nf.body, "{\"code\":1,\"message\":\"型号不存在\"}\n");
  }
}

TEST_F(APITest, CrossOriginRules) {
  struct Case {
    std::string name, origin, host;
    bool allowed;
  };
  const Case cases[] = {
      {"no origin", "", "192.168.1.5:7081", true},
      {"blank origin", "  ", "192.168.1.5:7081", true},
      {"listed, trimmed when configured", "https://app.example", "192.168.1.5:7081", true},
      {"listed second entry", "capacitor://localhost", "192.168.1.5:7081", true},
      {"list is matched exactly", "https://APP.example", "192.168.1.5:7081", false},
      {"same host over http", "http://192.168.1.5:7081", "192.168.1.5:7081", true},
      {"same host over https", "https://192.168.1.5:7081", "192.168.1.5:7081", true},
      {"same host, other letter case", "http://Controller.Local:7081", "controller.local:7081", true},
      {"same host over ws", "ws://192.168.1.5:7081", "192.168.1.5:7081", false},
      {"other port, not loopback", "http://192.168.1.5:5173", "192.168.1.5:7081", false},
      {"dev page on localhost to localhost", "http://localhost:5173", "localhost:7081", true},
      {"dev page on localhost to 127.0.0.1", "http://localhost:5173", "127.0.0.1:7081", true},
      {"dev page to IPv6 loopback", "http://127.0.0.1:5173", "[::1]:7081", true},
      {"loopback host without port", "http://[::1]:3000", "localhost", true},
      {"dev page on localhost to a LAN address", "http://localhost:5173", "192.168.1.5:7081", false},
      {"unparsable origin", "http://[::1", "localhost:7081", false},
      {"opaque origin", "null", "localhost:7081", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::Request r;
    r.host = c.host;
    EXPECT_EQ(api_->originAllowed(c.origin, r), c.allowed);

    // Over the wire: the answer and its headers.
    testhttp::Conn conn(port());
    std::string req = "GET /api/controller/info HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    ASSERT_TRUE(conn.Send(req + "\r\n"));
    auto resp = conn.Read();
    ASSERT_TRUE(resp.ok);
    if (c.allowed) {
      EXPECT_EQ(resp.status, 200);
      bool echo = c.origin.find_first_not_of(' ') != std::string::npos;
      EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), echo ? c.origin : "");
      EXPECT_EQ(resp.headers.Get("Vary"), echo ? "Origin" : "");
      EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    } else {
      EXPECT_EQ(resp.status, 403);
      EXPECT_EQ(resp.body, "{\"code\":1,\"message\":\"请求来源未获允许\"}\n");
      EXPECT_FALSE(resp.headers.Has("Access-Control-Allow-Origin"));
    }
  }
}

TEST(HostHelpersTest, LoopbackAndRequestHost) {
  struct Case {
    std::string text;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true}, {"LocalHost", true},        {"127.0.0.1", true}, {"127.8.9.10", true},   {"[::1]", true},
      {" ::1 ", true},     {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"example.com", false}, {"", false},
      {"::2", false}};
  for (const auto& c : cases) EXPECT_EQ(api::isLoopbackHost(c.text), c.loopback) << c.text;
  EXPECT_EQ(api::requestHost("localhost:7081"), "localhost");
  EXPECT_EQ(api::requestHost("[::1]:7081"), "::1");
  EXPECT_EQ(api::requestHost("[::1]"), "::1");
  EXPECT_EQ(api::requestHost("::1"), "::1");
  EXPECT_EQ(api::requestHost("example.com"), "example.com");
}

TEST(HostCheckTest, NamesThatMayReachTheController) {
  const std::set<std::string, std::less<>> names = {"hand-lab", "hand.example.com"};
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:7081", true},
      {"localhost:7081", true},
      {"LOCALHOST", true},
      {"localhost.:7081", true},
      {"192.168.1.20:7081", true},
      {"10.0.0.5", true},
      {"[::1]:7081", true},
      {"[fe80::1%25eth0]:7081", true},
      {"zelvix-lab.local:7081", true},
      {"Hand.LOCAL.", true},
      {"hand-lab:7081", true},
      {"HAND.example.com", true},
      {"", true},
      {"evil.example:7081", false},
      {"evil.example", false},
      {"hand-lab.evil.example", false},
      {"local", false},
      {"evil.localhost.example", false},
      {"notlocal:7081", false},
      {":7081", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(api::hostAllowed(host, names), want) << host;
}

TEST(HostCheckTest, ForeignHostIsRefusedBeforeAnythingElse) {
  auto reg = Catalogue();
  ASSERT_TRUE(reg);
  auto s = api::NewServer({.registry = reg,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(nullptr, QuietLog()),
                           .log = QuietLog(),
                           .version = "v",
                           .allowedHosts = std::vector<std::string>{" Hand.Example.com ", ""}});
  auto serve = [&](std::string method, std::string host, std::string origin) {
    httpserver::Request r;
    r.method = std::move(method);
    r.target = "/api/controller/info";
    r.host = host;
    r.remoteAddr = "192.168.1.50:40000";
    if (!origin.empty()) r.headers.Set("Origin", origin);
    EXPECT_TRUE(httpserver::ParseTarget(r));
    return httpserver::ServeInMemory(s->Handler(), r);
  };
  // A page of evil.example whose name now points at the controller: its
  // requests carry its own name, and even its preflights are refused.
  for (const char* method : {"GET", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto resp = serve(method, "evil.example:7081", "http://evil.example:7081");
    EXPECT_EQ(resp.status, 403);
    EXPECT_THAT(resp.body, HasSubstr("请求的主机名未获允许"));
    EXPECT_THAT(resp.body, HasSubstr("--allowed-hosts"));
    EXPECT_FALSE(resp.headers.Has("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(serve("GET", "hand.example.com:7081", "").status, 200) << "named by --allowed-hosts";
  EXPECT_EQ(serve("GET", "127.0.0.1:7081", "").status, 200);
  EXPECT_EQ(serve("GET", "localhost:7081", "").status, 200);
  EXPECT_EQ(serve("GET", "localhost", "").status, 200) << "the cloud relay's requests";

  // Without the option nothing is checked (tests and embedders that serve
  // other names on purpose).
  auto open = api::NewServer({.registry = reg,
                              .events = api::hub::New(QuietLog()),
                              .motion = motion::Arbiter::New(nullptr, QuietLog()),
                              .log = QuietLog()});
  httpserver::Request r;
  r.method = "GET";
  r.target = "/api/controller/info";
  r.host = "evil.example";
  ASSERT_TRUE(httpserver::ParseTarget(r));
  EXPECT_EQ(httpserver::ServeInMemory(open->Handler(), r).status, 200);
}

TEST_F(APITest, PreflightAnswersEverywhere) {
  struct Case {
    std::string target, origin;
  };
  const Case cases[] = {{"/api/devices/can0/joints", ""},
                        {"/api/devices/can0/joints", "http://localhost:5173"},
                        {"/anything", "https://app.example"},
                        {"/", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.origin);
    testhttp::Conn conn(port());
    std::string req = "OPTIONS " + c.target + " HTTP/1.1\r\nHost: localhost:7081\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\nAccess-Control-Request-Method: POST\r\n";
    ASSERT_TRUE(conn.Send(req + "\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, X-Zelvix-Client, X-Zelvix-Client-Name");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_FALSE(r.headers.Has("Content-Length"));
    EXPECT_EQ(r.body, "");
    // Nothing follows the header: the next answer starts right away.
    ASSERT_TRUE(conn.Send("GET /api/models/R2 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto next = conn.Read();
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.status, 200);
  }
}

TEST_F(APITest, WebApplicationFallbacks) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string index = "<!doctype html><title>app</title>";
  const std::string notFound = "404 page not found\n";
  const Case cases[] = {
      {"GET", "/", 200, index},
      {"GET", "/assets/app.js", 200, "export const x = 1;"},
      {"GET", "/devices/can0", 200, index},
      {"GET", "/gestures", 200, index},
      {"GET", "/some/route/", 200, index},
      {"GET", "/missing.js", 404, notFound},
      {"GET", "/deep/path/file.css", 404, notFound},
      {"GET", "/assets/nope", 404, notFound},
      {"GET", "/assets/", 404, notFound},
      {"GET", "/vendor/none", 404, notFound},
      {"GET", "/index.html", 301, ""},
      {"GET", "/api", 200, index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = testhttp::Do(port(), c.method, c.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.body == index) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
  auto ranged = testhttp::Do(port(), "GET", "/assets/app.js", "", "Range: bytes=7-11\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "const");
  auto first = testhttp::Do(port(), "GET", "/assets/app.js");
  auto cached =
      testhttp::Do(port(), "GET", "/assets/app.js", "", "If-None-Match: " + first.headers.Get("Etag") + "\r\n");
  EXPECT_EQ(cached.status, 304);
}

// Under /api/ a request that no route serves is an API failure, never the
// web application's page with 200.
TEST_F(APITest, UnknownAPIRequestsAreFailures) {
  struct Case {
    std::string method, target;
    int status;
    std::string message, allow;
  };
  const Case cases[] = {
      {"GET", "/api/unknown", 404, "接口不存在: GET /api/unknown", ""},
      {"POST", "/api/stopp", 404, "接口不存在: POST /api/stopp", ""},
      {"GET", "/api/devices/can0/jionts", 404, "接口不存在: GET /api/devices/can0/jionts", ""},
      {"PUT", "/api/devices", 405, "接口不支持此请求方法: PUT /api/devices", "GET, HEAD"},
      {"POST", "/api/models", 405, "接口不支持此请求方法: POST /api/models", "GET, HEAD"},
      {"GET", "/api/devices/can0/joints", 405, "接口不支持此请求方法: GET /api/devices/can0/joints", "POST"},
      {"PUT", "/api/dances/status", 405, "接口不支持此请求方法: PUT /api/dances/status", "DELETE, GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = testhttp::Do(port(), c.method, c.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    auto body = api::json::parse(r.body);
    EXPECT_EQ(body["code"], 1);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(r.headers.Get("Allow"), c.allow);
  }
}

TEST(APIWithoutWebTest, UnmatchedGetsRouterAnswers) {
  auto reg = Catalogue();
  ASSERT_TRUE(reg);
  auto s = api::NewServer(
      {.registry = reg, .events = api::hub::New(nullptr), .motion = motion::Arbiter::New(nullptr, nullptr)});
  RunningServer srv(Serving(s));
  auto nf = testhttp::Do(srv.port(), "GET", "/");
  EXPECT_EQ(nf.status, 404);
  auto na = testhttp::Do(srv.port(), "POST", "/api/models");
  EXPECT_EQ(na.status, 405);
}

// The web application built by the project's build is what the program
// serves: a Chinese page shell that loads exactly one module script and one
// stylesheet from ./assets/ (names carry content hashes), and the vendored
// hand-tracking runtime.
TEST(EmbeddedWebTest, BuiltApplicationIsCompiledIn) {
  auto dist = EmbeddedWebFS().Sub("dist");
  ASSERT_OK(dist);
  auto reg = Catalogue();
  ASSERT_TRUE(reg);
  auto s = api::NewServer({.registry = reg,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(nullptr, QuietLog()),
                           .web = *dist,
                           .log = QuietLog()});
  auto get = [&](const std::string& target) {
    httpserver::Request r;
    r.method = "GET";
    r.target = target;
    return httpserver::ServeInMemory(s->Handler(), r);
  };
  auto page = get("/devices");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("lang=\"zh-CN\""));
  // Framed by nobody, and running only the console's own files: the policy
  // allows no inline script, so the page has none (the theme is picked by
  // a file of its own before the first paint).
  EXPECT_EQ(page.headers.Get("X-Frame-Options"), "DENY");
  const std::string csp = page.headers.Get("Content-Security-Policy");
  for (const char* d : {"frame-ancestors 'none'", "script-src 'self' 'wasm-unsafe-eval';", "style-src 'self';",
                        "default-src 'self';"}) {
    EXPECT_THAT(csp, HasSubstr(d));
  }
  EXPECT_THAT(csp, Not(HasSubstr("unsafe-inline")));
  EXPECT_FALSE(std::regex_search(page.body, std::regex("<script(?![^>]*\\ssrc=)[^>]*>"))) << page.body;
  auto theme = get("/theme.js");
  EXPECT_EQ(theme.status, 200);
  EXPECT_THAT(theme.body, HasSubstr("localStorage.getItem('theme')"));
  EXPECT_THAT(page.body, HasSubstr("<script src=\"./theme.js\"></script>"));

  auto all = [&](const std::regex& re) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str());
    return out;
  };
  auto scripts = all(std::regex(R"re(<script type="module"[^>]*src="\.(/assets/[^"]+\.js)")re"));
  auto styles = all(std::regex(R"re(<link rel="stylesheet"[^>]*href="\.(/assets/[^"]+\.css)")re"));
  ASSERT_EQ(scripts.size(), 1u) << page.body;
  ASSERT_EQ(styles.size(), 1u) << page.body;
  EXPECT_EQ(get(scripts[0]).status, 200) << scripts[0];
  EXPECT_EQ(get(styles[0]).status, 200) << styles[0];
  for (const char* f :
       {"/vendor/mediapipe/hands.js", "/vendor/mediapipe/hand_landmark_lite.tflite",
        "/vendor/mediapipe/hand_landmark_full.tflite", "/vendor/mediapipe/hands_solution_simd_wasm_bin.wasm",
        "/vendor/mediapipe/hands_solution_wasm_bin.wasm", "/vendor/mediapipe/LICENSE"}) {
    EXPECT_EQ(get(f).status, 200) << f;
  }
}

}  // namespace
