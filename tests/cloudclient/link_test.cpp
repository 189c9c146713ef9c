// The WebSocket link against the scripted cloud: the handshake, relayed
// requests, events, back-pressure, keep-alive, reconnection and the
// supervisor.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/ws_client.h"
#include "base/threads.h"
#include "cloudclient/fixture.h"
#include "cloudclient/scripted_cloud.h"
#include "cloudclient/test_pki.h"
#include "testutil/status.h"

namespace cloudtest {
namespace {

using cloudclient::Client;
using cloudprotocol::Message;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class LinkTest : public CloudFixture {
 protected:
  std::shared_ptr<Client> Enrolled(const std::string& url,
                                   const std::function<void(cloudclient::Config&)>& adjust = {}) {
    WriteState(url);
    auto cfg = MakeConfig("");
    if (adjust) adjust(cfg);
    auto c = Client::Open(std::move(cfg));
    EXPECT_OK(c);
    return c.ok() ? *c : nullptr;
  }

  static Message Request(std::string id, std::string method, std::string path, std::string body = "",
                         cloudprotocol::Headers headers = {}) {
    Message m;
    m.type = "request";
    m.id = std::move(id);
    m.method = std::move(method);
    m.path = std::move(path);
    m.body = std::move(body);
    m.headers = std::move(headers);
    return m;
  }

  // Sends a request and waits for its response (events are skipped).
  static std::optional<Message> RoundTrip(CloudConn& conn, const Message& req) {
    conn.SendMessage(req);
    for (;;) {
      auto m = conn.NextOfType("response", 20s);
      if (!m || m->id == req.id) return m;
    }
  }
};

TEST_F(LinkTest, HandshakeCarriesTheDeviceIdentity) {
  ScriptedCloud cloud({.basePath = "/zelvix"});
  Running run(Enrolled(cloud.URL()));
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);
  const auto& hs = conn->handshake();
  EXPECT_EQ(hs.target, "/zelvix/api/v1/device/connect");
  EXPECT_EQ(hs.headers.Get("Authorization"), std::string("Bearer ") + kSecret);
  EXPECT_EQ(hs.headers.Get("X-Zelvix-Device-ID"), kDeviceID);
  EXPECT_EQ(hs.headers.Get("X-Zelvix-Device-Name"), "ZelvixBot 测试");
  EXPECT_EQ(hs.headers.Get("X-Zelvix-OS"), "linux");
  EXPECT_EQ(hs.headers.Get("X-Zelvix-Arch"), "amd64");
  EXPECT_EQ(hs.headers.Get("X-Zelvix-Version"), "v26.9.3");
  EXPECT_EQ(hs.headers.Get("Sec-WebSocket-Protocol"), "zelvix-device-v1");
  EXPECT_TRUE(WaitLog("控制器已连接云服务"));
  EXPECT_OK(run.Stop());
}

TEST_F(LinkTest, RefusedHandshakeIsReportedAndRetried) {
  ScriptedCloud cloud;
  cloud.SetConnectStatus(401);
  Running run(Enrolled(cloud.URL()));
  ASSERT_TRUE(WaitLog("云端拒绝控制器连接: HTTP 401"));
  // Retried with back-off, and connected once the cloud accepts again.
  cloud.SetConnectStatus(0);
  EXPECT_TRUE(cloud.WaitConnection(10s));
  EXPECT_GE(cloud.ConnectAttempts(), 2);
}

TEST_F(LinkTest, RelayedRequestsThroughTheLocalHandler) {
  ScriptedCloud cloud;
  Running run(Enrolled(cloud.URL()));
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);

  struct Case {
    std::string path;
    std::string wantError;  // empty: served
    int wantStatus;
  };
  const Case cases[] = {
      {"/api/devices", "", 200},
      {"/api/models/R2", "", 200},
      {"/api/gestures", "", 200},
      {"/api/dances/d1/play", "", 200},
      {"/api/stop", "", 200},
      {"/api/devicesx", "云端请求路径未获允许", 0},
      {"/api/controller/pair", "云端请求路径未获允许", 0},
      {"/api/controller/info", "云端请求路径未获允许", 0},
      {"/ws", "云端请求路径未获允许", 0},
      {"/api/devices/../controller/pair", "云端请求路径未获允许", 0},
      {"", "云端请求路径未获允许", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string id = "r" + std::to_string(++n);
    auto resp = RoundTrip(*conn, Request(id, "POST", c.path));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->type, "response");
    EXPECT_EQ(resp->error, c.wantError);
    EXPECT_EQ(resp->status, c.wantStatus);
  }
  // Only the allowed ones reached the API.
  std::vector<std::string> targets;
  for (const auto& s : ServedRequests()) targets.push_back(s.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/devices", "/api/models/R2", "/api/gestures", "/api/dances/d1/play",
                                               "/api/stop"}));

  // A bad method cannot be turned into a request.
  auto bad = RoundTrip(*conn, Request("bad", "GE T", "/api/devices"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, "构造本地请求失败");
  EXPECT_EQ(ServedRequests().size(), 5u);
}

TEST_F(LinkTest, RelayedRequestIsALocalCallerWithItsQueryHeadersAndBody) {
  ScriptedCloud cloud;
  Running run(Enrolled(cloud.URL()));
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);

  auto resp = RoundTrip(*conn, Request("a1", "GET", "/api/devices?refresh=1&name=%E6%89%8B", "",
                                       {{"accept", {"application/json", "text/plain"}},
                                        {"x-zelvix-client", {"app-1"}},
                                        {"Host", {"evil.example"}}}));
  ASSERT_TRUE(resp);
  auto served = ServedRequests();
  ASSERT_EQ(served.size(), 1u);
  const Served& s = served[0];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/api/devices");
  EXPECT_EQ(s.rawQuery, "refresh=1&name=%E6%89%8B");
  EXPECT_EQ(s.remoteAddr, "127.0.0.1:0");
  EXPECT_EQ(s.host, "localhost");
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.headers.Get("X-Zelvix-Relay"), "cloud");
  EXPECT_EQ(s.headers.Values("Accept"), (std::vector<std::string>{"application/json", "text/plain"}));
  EXPECT_EQ(s.headers.Get("X-Zelvix-Client"), "app-1");
  EXPECT_FALSE(s.headers.Has("Host"));
  // The names on the wire are canonical.
  std::vector<std::string> names;
  for (const auto& [k, v] : s.headers.Entries()) names.push_back(k);
  EXPECT_THAT(names, ::testing::Contains("X-Zelvix-Client"));

  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"code\":0,\"data\":[]}\n");
  EXPECT_EQ(resp->headers, (cloudprotocol::Headers{{"Content-Type", {"application/json; charset=utf-8"}},
                                                   {"Content-Language", {"zh-CN"}}}));

  // A body crosses both ways; several values of one header are kept.
  resp = RoundTrip(*conn, Request("a2", "PUT", "/api/gestures/echo", std::string("\x00\x01\xff", 3)));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(resp->headers["Content-Type"], (std::vector<std::string>{"text/plain", "charset=utf-8"}));

  // Empty bodies travel without a body key; unset headers are null.
  conn->SendMessage(Request("a3", "DELETE", "/api/models/empty"));
  std::optional<std::string> raw;
  for (int i = 0; i < 100 && !raw; ++i) {
    auto text = conn->Next(10s);
    ASSERT_TRUE(text);
    if (text->find("\"id\":\"a3\"") != std::string::npos) raw = text;
  }
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw,
            R"({"type":"response","id":"a3","headers":{"Content-Language":null,"Content-Type":null},"status":204})");
  EXPECT_EQ(ServedRequests().back().body, "");
}

TEST_F(LinkTest, AnswersOverTheRelayLimitAreRefused) {
  ScriptedCloud cloud;
  Running run(Enrolled(cloud.URL()));
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);
  auto over = RoundTrip(*conn, Request("big", "GET", "/api/devices/big"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->error, "本地响应超过云中继大小限制");
  EXPECT_EQ(over->status, 0);
  EXPECT_TRUE(over->body.empty());
  auto exact = RoundTrip(*conn, Request("exact", "GET", "/api/devices/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->error, "");
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body.size(), 8u << 20);
  // The connection stays up.
  EXPECT_TRUE(RoundTrip(*conn, Request("after", "GET", "/api/devices")));
}

// A cloud (or anyone on the path of an http:// cloud address) that
// announces a 2^36-byte frame, or sends a message that never ends: the
// controller ends the link with 1009 before storing any of it, and
// connects again.
TEST_F(LinkTest, OversizedMessagesFromTheCloudCloseTheLinkWith1009) {
  ScriptedCloud cloud;
  // No pings: the test's raw bytes must not interleave with pongs.
  Running run(Enrolled(cloud.URL(), [](cloudclient::Config& c) {
    c.timing.pingInterval = 1h;
    c.timing.readLimit = 1h;
  }));
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless fragmented message" : "frame announcing 2^36 bytes");
    auto conn = cloud.WaitConnection(10s);
    ASSERT_TRUE(conn);
    if (!endless) {
      conn->SendRaw(testws::AnnouncingHeader(uint64_t(1) << 36, false));
    } else {
      // One write: two raw writes in flight at once could interleave.
      std::string all;
      for (const auto& part : testws::EndlessMessage(cloudprotocol::kMaxMessageBytes, false)) all += part;
      conn->SendRaw(std::move(all));
    }
    ASSERT_TRUE(conn->WaitClosed(10s));
    EXPECT_EQ(conn->CloseCode(), 1009);
  }
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(RoundTrip(*conn, Request("after", "GET", "/api/devices")));
}

// Threads of this process now.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Relayed requests share a few workers behind a bounded queue, however many
// the cloud sends: those beyond are answered at once that the controller is
// busy, and no thread is made per request. A stop has a worker of its own,
// so it is served while every other worker hangs in the handler.
TEST_F(LinkTest, RelayedRequestsShareAFewWorkersAndAStopHasItsOwn) {
  ScriptedCloud cloud;
  auto [gate, openGate] = base::WithTimeout(base::Context::Background(), 60s);
  // Requests that reached the handler and hang there.
  struct {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    int count() {
      std::lock_guard lock(mu);
      return n;
    }
  } hanging;
  Running run(Enrolled(cloud.URL(), [&, gate = gate](cloudclient::Config& c) {
    c.handler = [this, gate, &hanging](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (r.path == "/api/devices/hang") {
        {
          std::lock_guard lock(hanging.mu);
          ++hanging.n;
          hanging.cv.notify_all();
        }
        gate->Wait();
      }
      Handle(w, r);
    };
  }));
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(RoundTrip(*conn, Request("warm", "GET", "/api/devices")));
  const int threadsBefore = ThreadCount();

  constexpr int kRequests = 300;
  // The first four occupy the workers before the rest arrive, so exactly the
  // queue's 32 wait and every further one is refused: a worker that had not
  // yet taken its request would leave one more place refused.
  for (int i = 0; i < 4; ++i) conn->SendMessage(Request("h" + std::to_string(i), "GET", "/api/devices/hang"));
  {
    std::unique_lock lock(hanging.mu);
    ASSERT_TRUE(hanging.cv.wait_for(lock, 10s, [&] { return hanging.n >= 4; })) << hanging.n << " hanging";
    ASSERT_EQ(hanging.n, 4);
  }
  for (int i = 4; i < kRequests; ++i) conn->SendMessage(Request("h" + std::to_string(i), "GET", "/api/devices/hang"));
  // Everything beyond the workers and the queue is answered at once.
  std::set<std::string> busy;
  while (busy.size() < static_cast<size_t>(kRequests - 4 - 32)) {
    auto m = conn->NextOfType("response", 10s);
    ASSERT_TRUE(m) << busy.size() << " busy answers";
    EXPECT_EQ(m->status, 503);
    EXPECT_THAT(std::string(m->body), HasSubstr("控制器繁忙，请稍后重试"));
    busy.insert(m->id);
  }
  EXPECT_EQ(hanging.count(), 4);
  EXPECT_LE(ThreadCount(), threadsBefore + 5);

  // The stop is served while the four workers hang.
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    auto stop = RoundTrip(*conn, Request(std::string("stop-") + method, method, "/api/stop"));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);
  }

  // Once the handler returns, the queued requests are served in turn.
  openGate();
  std::set<std::string> served;
  while (served.size() < 4 + 32) {
    auto m = conn->NextOfType("response", 10s);
    ASSERT_TRUE(m) << served.size() << " served";
    EXPECT_EQ(m->status, 200);
    EXPECT_EQ(busy.count(m->id), 0u);
    served.insert(m->id);
  }
}

TEST_F(LinkTest, HubEventsAreForwardedByteForByte) {
  ScriptedCloud cloud;
  Running run(Enrolled(cloud.URL()));
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);
  nlohmann::ordered_json entry = {{"time", "2026-12-16T12:00:00.123456Z"},
                                  {"iface", "can0"},
                                  {"model", "R2"},
                                  {"dir", "tx"},
                                  {"id", 1281},
                                  {"ext", false},
                                  {"dlc", 8},
                                  {"data", "AQIDBAUGBwg="},
                                  {"note", "握拳 <&> \"q\""},
                                  {"ratio", 0.5}};
  events_->Offer(events::Event{"canlog", entry});
  events_->Offer(events::Event{"devices", nlohmann::ordered_json::array()});
  events_->Offer(events::Event{"dance-status", nullptr});
  auto first = conn->NextOfType("event", 10s);
  auto second = conn->NextOfType("event", 10s);
  auto third = conn->NextOfType("event", 10s);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(
      first->event,
      R"({"type":"canlog","data":{"time":"2026-12-16T12:00:00.123456Z","iface":"can0","model":"R2","dir":"tx",)"
      R"("id":1281,"ext":false,"dlc":8,"data":"AQIDBAUGBwg=","note":"握拳 \u003c\u0026\u003e \"q\"","ratio":0.5}})");
  EXPECT_EQ(second->event, R"({"type":"devices","data":[]})");
  EXPECT_EQ(third->event, R"({"type":"dance-status"})");
}

// The link says when it is up and when it drops, so that CAN log entries
// are produced for it only while they can go anywhere.
TEST_F(LinkTest, SaysWhenTheLinkIsUpAndWhenItDrops) {
  ScriptedCloud cloud;
  auto seen = std::make_shared<base::BoundedQueue<bool>>(16);
  Running run(Enrolled(cloud.URL(), [&](cloudclient::Config& c) { c.linked = [seen](bool up) { seen->Offer(up); }; }));
  auto first = cloud.WaitConnection(10s);
  ASSERT_TRUE(first);
  auto up = seen->PopFor(10s);
  ASSERT_OK(up);
  EXPECT_TRUE(*up);
  first->Close();
  auto down = seen->PopFor(10s);
  ASSERT_OK(down);
  EXPECT_FALSE(*down);
  ASSERT_TRUE(cloud.WaitConnection(10s));  // back after the first delay
  auto again = seen->PopFor(10s);
  ASSERT_OK(again);
  EXPECT_TRUE(*again);
}

TEST_F(LinkTest, ResponsesOvertakeAFullEventQueueAndEventsAreDroppedForASlowCloud) {
  ScriptedCloud cloud;
  // The paused cloud answers no pings and takes no writes; on a loaded
  // machine encoding the events alone can outlast the fixture's short
  // limits, which would end the connection this test is about.
  Running run(Enrolled(cloud.URL(), [](cloudclient::Config& c) {
    c.timing.readLimit = 120s;
    c.timing.writeLimit = 120s;
  }));
  auto conn = cloud.WaitConnection(10s);
  ASSERT_TRUE(conn);
  conn->Pause();
  // Large events: the socket buffers take some, the queue of 512 the next
  // ones, and the rest are dropped.
  const std::string pad(64 * 1024, 'x');
  constexpr int kProduced = 1500;
  for (int i = 0; i < kProduced; ++i) {
    ASSERT_TRUE(events_->Offer(events::Event{"canlog", {{"seq", i}, {"pad", pad}}}));
    if (events_->Size() > 3000) std::this_thread::sleep_for(1ms);
  }
  // Encoding 64 KiB events takes a while on a loaded machine.
  for (int i = 0; i < 6000 && events_->Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(events_->Size(), 0u);  // the pump has taken everything

  conn->SendMessage(Request("urgent", "GET", "/api/devices"));
  for (int i = 0; i < 3000 && ServedRequests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ServedRequests().size(), 1u);
  std::this_thread::sleep_for(300ms);  // the response reaches its queue
  conn->Resume();

  int before = -1, events = 0, last = -1;
  bool ordered = true;
  for (;;) {
    // Ten quiet seconds end the stream: under ThreadSanitizer on a busy
    // machine the backlog of 64 KiB events can pause for a few seconds.
    auto text = conn->Next(10s);
    if (!text) break;
    auto m = cloudprotocol::Decode(*text);
    ASSERT_OK(m);
    if (m->type == "response") {
      EXPECT_EQ(m->id, "urgent");
      before = events;
      continue;
    }
    auto ev = nlohmann::json::parse(m->event);
    int seq = ev["data"]["seq"].get<int>();
    ordered = ordered && seq > last;
    last = seq;
    ++events;
  }
  ASSERT_GE(before, 0) << "no response";
  EXPECT_LT(before, 512) << "the response waited behind the queued events";
  EXPECT_GE(events - before, 400) << "queued events after the response";
  EXPECT_LT(events, kProduced) << "nothing was dropped";
  EXPECT_TRUE(ordered);
}

TEST_F(LinkTest, ReconnectDelaysDoubleUpToThirtySecondsWithJitter) {
  using std::chrono::seconds;
  const std::vector<std::chrono::nanoseconds> nominal = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                                         seconds(16), seconds(30), seconds(30), seconds(30)};
  // The draw u in [0, 1) scales every wait by 0.8 + 0.4 u.
  struct Case {
    double u;
    double factor;
  };
  for (const Case& c : {Case{0.5, 1.0}, Case{0.0, 0.8}, Case{0.999999, 1.2}}) {
    SCOPED_TRACE(c.u);
    {
      std::lock_guard l(mu_);
      delays_.clear();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
    Running run(Enrolled(url, [&](cloudclient::Config& cfg) { cfg.random = [u = c.u] { return u; }; }));
    for (int i = 0; i < 1000 && Delays().size() < 8; ++i) std::this_thread::sleep_for(10ms);
    run.Stop().Ignore();
    auto d = Delays();
    ASSERT_GE(d.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      const double want = static_cast<double>(nominal[i].count()) * c.factor;
      EXPECT_NEAR(static_cast<double>(d[i].count()), want, want * 1e-5) << "wait " << i;
    }
  }
  EXPECT_THAT(LogText(), HasSubstr("云连接已断开，准备重连"));
  EXPECT_THAT(LogText(), HasSubstr("retryIn=1s"));
  EXPECT_THAT(LogText(), HasSubstr("retryIn=30s"));
  EXPECT_THAT(LogText(), HasSubstr("retryIn=800ms"));
}

TEST_F(LinkTest, TheDefaultJitterStaysWithinTwentyPercentAndVaries) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Running run(Enrolled(url));
  for (int i = 0; i < 1000 && Delays().size() < 8; ++i) std::this_thread::sleep_for(10ms);
  run.Stop().Ignore();
  auto d = Delays();
  ASSERT_GE(d.size(), 8u);
  using std::chrono::seconds;
  const std::vector<std::chrono::nanoseconds> nominal = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                                         seconds(16), seconds(30), seconds(30), seconds(30)};
  std::set<int64_t> permille;
  for (size_t i = 0; i < 8; ++i) {
    const double f = static_cast<double>(d[i].count()) / static_cast<double>(nominal[i].count());
    EXPECT_GE(f, 0.8) << "wait " << i;
    EXPECT_LE(f, 1.2) << "wait " << i;
    permille.insert(static_cast<int64_t>(f * 1000));
  }
  EXPECT_GT(permille.size(), 1u) << "every wait had the same factor";
}

TEST_F(LinkTest, AConnectionThatHeldStartsTheBackOffOver) {
  ScriptedCloud cloud;
  Running run(Enrolled(cloud.URL(), [](cloudclient::Config& cfg) {
    cfg.random = [] { return 0.5; };
    cfg.timing.stableAfter = 300ms;
  }));
  // Two connections dropped at once, one that held past stableAfter, then
  // one more dropped at once.
  for (auto hold : {0ms, 0ms, 600ms, 0ms}) {
    auto conn = cloud.WaitConnection(10s);
    ASSERT_TRUE(conn);
    std::this_thread::sleep_for(hold);
    conn->Close();
    ASSERT_TRUE(conn->WaitClosed(10s));
  }
  ASSERT_TRUE(cloud.WaitConnection(10s));
  run.Stop().Ignore();
  auto d = Delays();
  ASSERT_GE(d.size(), 4u);
  using std::chrono::seconds;
  const std::vector<std::chrono::nanoseconds> want = {seconds(1), seconds(2), seconds(1), seconds(2)};
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(d.begin(), d.begin() + 4), want);
}

TEST_F(LinkTest, AFirstEnrolmentRetriesWhileTheCloudCannotBeReached) {
  // Nothing listening: Run keeps trying with the back-off.
  {
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
    auto cfg = MakeConfig(url, "code-1");
    cfg.random = [] { return 0.5; };
    auto c = Client::Open(cfg);
    ASSERT_OK(c);
    Running run(*c);
    for (int i = 0; i < 1000 && Delays().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_OK(run.Stop());
    auto d = Delays();
    ASSERT_GE(d.size(), 4u);
    using std::chrono::seconds;
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(d.begin(), d.begin() + 4),
              (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));
    EXPECT_THAT(LogText(), HasSubstr("云服务暂时无法登记控制器，准备重试"));
  }

  // A code the cloud refuses is not tried again.
  ScriptedCloud cloud;
  {
    std::lock_guard l(mu_);
    delays_.clear();
  }
  cloud.SetEnrollAnswer({200, R"({"code":1,"message":"设备接入码无效或已过期"})"});
  auto refused = Client::Open(MakeConfig(cloud.URL(), "used"));
  ASSERT_OK(refused);
  EXPECT_EQ((*refused)->Run(base::Context::Background()).Text(), "设备接入码无效或已过期");
  EXPECT_EQ(cloud.Enrolls().size(), 1u);
  EXPECT_TRUE(Delays().empty());

  // Through the supervisor: a gateway's 503 while the cloud is down is
  // reported to the caller, and the controller enrols once the cloud is back.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sup = cloudclient::NewSupervisor(ctx, MakeConfig(""));
  cloud.SetEnrollAnswer({503, "<html>Service Unavailable</html>"});
  base::Error err = sup->Configure(ctx, cloud.URL(), "code-2");
  EXPECT_TRUE(base::Is(err, cloudclient::ErrCloudUnreachable)) << err.Text();
  EXPECT_EQ(err.Text(), "云服务返回 HTTP 503");
  cloud.SetEnrollAnswer({200, std::string(R"({"code":0,"data":{"secret":")") + kSecret + "\"}}"});
  ASSERT_TRUE(cloud.WaitConnection(10s));
  EXPECT_TRUE(cloudclient::Configured(statePath_, kDeviceID));
  EXPECT_GE(cloud.Enrolls().size(), 3u);
  sup->Close();
  cancel();
}

TEST_F(LinkTest, DefaultKeepAliveNoticesADeadCloudWithinFifteenSeconds) {
  cloudclient::Timing t;
  EXPECT_LE(t.readLimit, 15s);
  EXPECT_LT(t.pingInterval, t.readLimit / 2);
  EXPECT_EQ(t.stableAfter, 60s);
  EXPECT_DOUBLE_EQ(t.jitter, 0.2);
}

TEST_F(LinkTest, ReadDeadlineExpiresWhenTheCloudStopsAnsweringPings) {
  ScriptedCloud cloud;
  auto cfg = MakeConfig("");
  WriteState(cloud.URL());
  cfg.timing.pingInterval = 100ms;
  cfg.timing.readLimit = 500ms;
  auto client = Client::Open(cfg);
  ASSERT_OK(client);
  Running run(*client);
  auto first = cloud.WaitConnection(10s);
  ASSERT_TRUE(first);
  // Pongs keep the connection alive well past the read limit.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(first->WaitClosed(0ms));
  EXPECT_THAT(LogText(), Not(HasSubstr("云连接已断开")));
  // Then the cloud goes quiet.
  first->Freeze(1500ms);
  ASSERT_TRUE(WaitLog("read: i/o timeout", 5s));
  EXPECT_TRUE(cloud.WaitConnection(10s));  // and the controller came back
}

TEST_F(LinkTest, SecureLinkChecksTheCloudsName) {
  TestCA ca;
  auto good = ca.Issue({"localhost"});
  auto wrong = ca.Issue({"wrong.example"});
  ::setenv("SSL_CERT_FILE", dir_.Write("ca.pem", ca.certPEM()).c_str(), 1);
  {
    ScriptedCloud cloud({.certFile = dir_.Write("g.pem", good.certPEM), .keyFile = dir_.Write("g.key", good.keyPEM)});
    Running run(Enrolled(cloud.URL("localhost")));
    auto conn = cloud.WaitConnection(10s);
    ASSERT_TRUE(conn);
    auto resp = RoundTrip(*conn, Request("s1", "GET", "/api/devices"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
  }
  {
    ScriptedCloud impostor(
        {.certFile = dir_.Write("w.pem", wrong.certPEM), .keyFile = dir_.Write("w.key", wrong.keyPEM)});
    Running run(Enrolled(impostor.URL("localhost")));
    EXPECT_TRUE(WaitLog("tls: failed to verify certificate"));
    EXPECT_FALSE(impostor.WaitConnection(300ms));
    EXPECT_EQ(impostor.ConnectAttempts(), 0);
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A thread the system refuses for a new client is the error of Configure;
// the client that runs keeps its link.
TEST_F(LinkTest, ARefusedClientThreadIsAnErrorAndKeepsTheRunningClient) {
  ScriptedCloud cloud;
  WriteState(cloud.URL());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sup = cloudclient::NewSupervisor(ctx, MakeConfig(""));
  ASSERT_OK(sup->Configure(ctx, cloud.URL(), ""));
  auto first = cloud.WaitConnection(10s);
  ASSERT_TRUE(first);
  // The link is up with all its threads (writer, pump, a relay worker), so
  // the refused start below can only be the new client's.
  ASSERT_TRUE(RoundTrip(*first, Request("up", "GET", "/api/devices")));

  base::FailThreadStartsForTesting(1);
  base::Error err = sup->Configure(ctx, cloud.URL(), "");
  base::FailThreadStartsForTesting(0);
  EXPECT_THAT(err.Text(), HasSubstr("启动线程失败"));
  EXPECT_FALSE(first->WaitClosed(300ms));
  EXPECT_TRUE(RoundTrip(*first, Request("still", "GET", "/api/devices")));
  sup->Close();
  EXPECT_TRUE(first->WaitClosed(10s));
  cancel();
}

TEST_F(LinkTest, SupervisorConfiguresReplacesAndCloses) {
  ScriptedCloud cloud;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto base = MakeConfig("");
  auto sup = cloudclient::NewSupervisor(ctx, base);

  // A failed enrolment leaves nothing running.
  cloud.SetEnrollAnswer({200, R"({"code":1,"message":"设备接入码无效或已过期"})"});
  EXPECT_EQ(sup->Configure(ctx, cloud.URL(), "bad").Text(), "设备接入码无效或已过期");
  EXPECT_FALSE(cloud.WaitConnection(200ms));

  cloud.SetEnrollAnswer({200, std::string(R"({"code":0,"data":{"secret":")") + kSecret + "\"}}"});
  ASSERT_OK(sup->Configure(ctx, cloud.URL(), "good"));
  auto first = cloud.WaitConnection(10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(cloudclient::Configured(statePath_, kDeviceID));

  // Configuring again (a linked account) replaces the running client.
  ASSERT_OK(sup->Configure(ctx, cloud.URL(), "another-account"));
  EXPECT_EQ(cloud.Links().size(), 1u);
  EXPECT_TRUE(first->WaitClosed(10s));
  auto second = cloud.WaitConnection(10s);
  ASSERT_TRUE(second);

  sup->Close();
  EXPECT_TRUE(second->WaitClosed(10s));
  EXPECT_EQ(sup->Configure(ctx, cloud.URL(), "").Text(), "云连接管理器已关闭");
  sup->Close();  // twice is fine
  cancel();
}

}  // namespace
}  // namespace cloudtest
