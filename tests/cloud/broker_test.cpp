// The device broker over real loopback WebSockets: relays and their
// failures, request ids, watchers, replacement of a controller connection.
#include "cloud/broker.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "api/ws_client.h"
#include "cloud/controller_stand_in.h"
#include "httpserver/http_client.h"
#include "httpserver/mux.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using cloudprotocol::Message;
using cloudtest::Answer;
using cloudtest::NextRequest;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view line) {
      std::lock_guard l(logMu_);
      logText_ += line;
    });
    broker_ = cloud::Broker::New(log_, nullptr, timing_);
    mux_.HandleOrDie("GET /connect", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (!broker_->Attach(r, r.QueryValue("id"), "Hand")) httpserver::Error(w, "no connection", 500);
    });
    httpserver::ServerOptions o;
    o.handler = mux_.AsHandler();
    server_ = std::make_unique<testhttp::RunningServer>(std::move(o));
  }

  // A controller connected under id, registered at the broker.
  std::unique_ptr<testws::Client> Controller(const std::string& id) {
    auto c = std::make_unique<testws::Client>();
    EXPECT_TRUE(c->Connect(server_->port(), "/connect?id=" + id, "zelvix-device-v1")) << c->error();
    EXPECT_EQ(c->response()[boost::beast::http::field::sec_websocket_protocol], "zelvix-device-v1");
    return c;
  }

  void WaitOnline(const std::string& id, bool online) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (broker_->Online(id) != online && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(broker_->Online(id), online);
  }

  std::future<base::Result<cloud::RelayAnswer>> RelayAsync(const std::string& id, std::string path,
                                                           std::chrono::milliseconds limit = 5000ms) {
    return cloudtest::RelayAsync(broker_, id, std::move(path), limit);
  }

  static nlohmann::json Pop(const cloud::WatchQueuePtr& q) {
    auto m = q->PopFor(5s);
    if (!m.ok()) return nullptr;
    return nlohmann::json::parse(**m);
  }

  // Whether the log shows text within a few seconds (records are written
  // just after the state change a test waits for).
  bool Logged(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      {
        std::lock_guard l(logMu_);
        if (logText_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::mutex logMu_;
  std::string logText_;
  base::LoggerPtr log_;
  cloud::LinkTiming timing_;
  std::shared_ptr<cloud::Broker> broker_;
  httpserver::ServeMux mux_;
  std::unique_ptr<testhttp::RunningServer> server_;
};

TEST_F(BrokerTest, RelaysRequestsWithBase36IdsAndChecksStatuses) {
  auto c = Controller("ctrl-0001");
  WaitOnline("ctrl-0001", true);
  EXPECT_TRUE(Logged("控制器已接入云服务"));

  // Request ids run "1" ... "9", "a" ... "z", "10".
  const std::map<int, std::string> ids = {{1, "1"}, {9, "9"}, {10, "a"}, {35, "z"}, {36, "10"}};
  for (int i = 1; i <= 36; ++i) {
    auto f = RelayAsync("ctrl-0001", "/api/devices?x=" + std::to_string(i));
    Message req = NextRequest(*c);
    EXPECT_EQ(req.type, "request");
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/devices?x=" + std::to_string(i));
    if (ids.count(i)) {
      EXPECT_EQ(req.id, ids.at(i));
    }
    Answer(*c, req.id, 200, "{\"n\":" + std::to_string(i) + "}");
    auto r = f.get();
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(r->headers["Content-Type"], std::vector<std::string>{"application/json"});
  }

  struct Case {
    int status;
    std::string error;
    std::string want;  // "" means success
  };
  const Case cases[] = {
      {100, "", ""},
      {599, "", ""},
      {600, "", "控制器返回无效状态码: 600"},
      {99, "", "控制器返回无效状态码: 99"},
      {0, "本地响应超过云中继大小限制", "本地响应超过云中继大小限制"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    auto f = RelayAsync("ctrl-0001", "/api/models");
    Message req = NextRequest(*c);
    Answer(*c, req.id, k.status, "", k.error);
    auto r = f.get();
    if (k.want.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->status, k.status);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), k.want);
    }
  }
}

TEST_F(BrokerTest, OfflineTimeoutAndLostConnection) {
  auto offline = RelayAsync("nobody-00", "/api/devices").get();
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(base::Is(offline.error(), cloud::ErrOffline));
  EXPECT_EQ(offline.error().Text(), "控制器当前不在线");

  auto c = Controller("ctrl-0002");
  WaitOnline("ctrl-0002", true);
  // No answer within the limit: the context's error; the late answer is
  // dropped and the next relay gets its own.
  auto slow = RelayAsync("ctrl-0002", "/api/devices", 300ms);
  Message first = NextRequest(*c);
  auto r = slow.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  auto next = RelayAsync("ctrl-0002", "/api/devices");
  Message second = NextRequest(*c);
  Answer(*c, first.id, 418);
  Answer(*c, second.id, 200, "second");
  auto ok = next.get();
  ASSERT_OK(ok);
  EXPECT_EQ(ok->body, "second");

  // The connection ends while a relay waits.
  auto waiting = RelayAsync("ctrl-0002", "/api/devices");
  NextRequest(*c);
  c->Close();
  auto lost = waiting.get();
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(base::Is(lost.error(), cloud::ErrOffline));
  WaitOnline("ctrl-0002", false);
}

TEST_F(BrokerTest, OneRelayAtATimePerController) {
  auto c = Controller("ctrl-0003");
  WaitOnline("ctrl-0003", true);
  auto a = RelayAsync("ctrl-0003", "/api/devices/a");
  Message first = NextRequest(*c);
  auto b = RelayAsync("ctrl-0003", "/api/devices/b");
  // The second is not sent while the first waits (a read that times out
  // closes the test client, which ends both relays).
  EXPECT_FALSE(c->Read(300ms).has_value());
  EXPECT_FALSE(c->closed());
  EXPECT_TRUE(base::Is(a.get().error(), cloud::ErrOffline));
  EXPECT_TRUE(base::Is(b.get().error(), cloud::ErrOffline));
}

TEST_F(BrokerTest, SecondRelayIsSentAfterTheFirstEnds) {
  auto c = Controller("ctrl-0004");
  WaitOnline("ctrl-0004", true);
  auto a = RelayAsync("ctrl-0004", "/api/devices/a");
  Message first = NextRequest(*c);
  EXPECT_EQ(first.path, "/api/devices/a");
  auto b = RelayAsync("ctrl-0004", "/api/devices/b");
  std::this_thread::sleep_for(100ms);
  Answer(*c, first.id, 200, "a");
  Message second = NextRequest(*c);
  EXPECT_EQ(second.path, "/api/devices/b");
  Answer(*c, second.id, 200, "b");
  EXPECT_EQ(a.get()->body, "a");
  EXPECT_EQ(b.get()->body, "b");
}

TEST_F(BrokerTest, WatchersSeeStatusAndEventsVerbatim) {
  auto sub = broker_->Subscribe("ctrl-0005", 16);
  EXPECT_EQ(Pop(sub.queue), nlohmann::json::parse(R"({"type":"controller-online","data":{"online":false}})"));
  auto c = Controller("ctrl-0005");
  EXPECT_EQ(Pop(sub.queue),
            nlohmann::json::parse(R"({"type":"controller-online","data":{"deviceId":"ctrl-0005","online":true}})"));
  auto late = broker_->Subscribe("ctrl-0005", 16);
  EXPECT_EQ(Pop(late.queue), nlohmann::json::parse(R"({"type":"controller-online","data":{"online":true}})"));

  // Events pass byte for byte, whatever their spacing; a non-JSON event
  // and unknown types are ignored.
  const std::string event = R"({"type":"canlog",  "data":[{"id":"0x01","data":"AAE="}]})";
  ASSERT_TRUE(c->Write(R"({"type":"event","event":)" + event + "}"));
  ASSERT_TRUE(c->Write(R"({"type":"bogus"})"));
  ASSERT_TRUE(c->Write("not json"));
  ASSERT_TRUE(c->Write(R"({"type":"event","event":{"type":"devices"}})"));
  auto m = sub.queue->PopFor(5s);
  ASSERT_OK(m);
  EXPECT_EQ(**m, event);
  EXPECT_EQ(Pop(sub.queue), nlohmann::json::parse(R"({"type":"devices"})"));

  // Unsubscribed queues get nothing more.
  late.unsubscribe();
  late.unsubscribe();

  broker_->Disconnect("nobody-00");  // nothing happens
  broker_->Disconnect("ctrl-0005");
  EXPECT_EQ(Pop(sub.queue),
            nlohmann::json::parse(R"({"type":"controller-online","data":{"deviceId":"ctrl-0005","online":false}})"));
  EXPECT_FALSE(c->Read(2s).has_value());
  EXPECT_TRUE(c->closed());
  while (auto m = late.queue->TryPop()) EXPECT_EQ((**m).find("controller-online"), std::string::npos) << **m;
  EXPECT_TRUE(Logged("控制器已断开云服务"));
}

TEST_F(BrokerTest, ALaterConnectionReplacesTheEarlierSilently) {
  auto sub = broker_->Subscribe("ctrl-0006", 16);
  Pop(sub.queue);
  auto first = Controller("ctrl-0006");
  EXPECT_EQ(Pop(sub.queue)["data"]["online"], true);
  auto second = Controller("ctrl-0006");
  EXPECT_EQ(Pop(sub.queue)["data"]["online"], true);
  // The first is closed; watchers see no offline status for it.
  EXPECT_FALSE(first->Read(2s).has_value());
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(sub.queue->PopFor(300ms).ok());
  EXPECT_TRUE(broker_->Online("ctrl-0006"));
  EXPECT_EQ(broker_->ConnectedCount(), 1u);

  auto f = RelayAsync("ctrl-0006", "/api/models");
  Message req = NextRequest(*second);
  Answer(*second, req.id, 204);
  EXPECT_EQ(f.get()->status, 204);
}

TEST_F(BrokerTest, AFullWatcherLosesMessagesWithoutSlowingOthers) {
  auto slow = broker_->Subscribe("ctrl-0007", 512);
  auto fast = broker_->Subscribe("ctrl-0007", 4096);
  auto c = Controller("ctrl-0007");
  WaitOnline("ctrl-0007", true);
  constexpr int kEvents = 1500;
  std::string batch;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(c->Write(R"({"type":"event","event":{"n":)" + std::to_string(i) + "}}"));
  }
  // The fast watcher gets every event (after the two status messages).
  int seen = 0;
  while (seen < kEvents + 2) {
    auto m = fast.queue->PopFor(5s);
    ASSERT_OK(m) << "after " << seen;
    ++seen;
  }
  EXPECT_EQ(slow.queue->Size(), 512u);
}

TEST(BrokerLinkTiming, AFrozenControllerIsNoticedWithinFifteenSeconds) {
  // What a controller connection gets when nobody shortens it.
  cloud::LinkTiming t;
  EXPECT_LE(t.pongWait, 15s);
  EXPECT_LT(t.pingEvery, t.pongWait / 2);
  // A single node has no cluster link to report.
  EXPECT_FALSE(cloud::Broker::New(nullptr)->ClusterConnected().has_value());
}

class BrokerKeepAliveTest : public BrokerTest {
 protected:
  void SetUp() override {
    timing_.pingEvery = 50ms;
    timing_.pongWait = 400ms;
    BrokerTest::SetUp();
  }
};

TEST_F(BrokerKeepAliveTest, AControllerThatStopsAnsweringPingsGoesOffline) {
  auto watch = broker_->Subscribe("ctrl-live", 64);
  EXPECT_EQ(Pop(watch.queue)["data"]["online"], false);
  auto live = Controller("ctrl-live");
  auto frozen = Controller("ctrl-frozen");
  WaitOnline("ctrl-live", true);
  WaitOnline("ctrl-frozen", true);
  EXPECT_EQ(Pop(watch.queue)["data"]["online"], true);
  // The test client answers pings only while it reads (a read that times
  // out closes it): "live" reads through several read deadlines, "frozen"
  // never reads.
  auto reading = std::async(std::launch::async, [&] { return live->Read(2000ms); });
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(broker_->Online("ctrl-live"));
  EXPECT_FALSE(broker_->Online("ctrl-frozen"));
  EXPECT_TRUE(Logged("控制器已断开云服务"));
  EXPECT_EQ(watch.queue->Size(), 0u) << "the live controller's watcher saw a status change";
  EXPECT_FALSE(reading.get().has_value());
  watch.unsubscribe();
}

// A controller that announces a 2^36-byte frame, or sends a message that
// never ends, is closed with 1009 before any of it is stored: the cloud
// goes on serving the next controller.
TEST_F(BrokerTest, OversizedMessagesCloseTheControllerWith1009) {
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless fragmented message" : "frame announcing 2^36 bytes");
    auto bad = Controller("ctrl-0008");
    WaitOnline("ctrl-0008", true);
    EXPECT_EQ(testws::SendOversized(*bad, endless, cloudprotocol::kMaxMessageBytes), 1009);
    WaitOnline("ctrl-0008", false);

    auto good = Controller("ctrl-0008");
    WaitOnline("ctrl-0008", true);
    auto f = RelayAsync("ctrl-0008", "/api/models");
    Message req = NextRequest(*good);
    Answer(*good, req.id, 200, "ok");
    auto r = f.get();
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "ok");
  }
}

// The limit leaves room for the largest answer a controller gives: a body
// of 8 MiB of bytes that each take an escape in no encoding but base64.
TEST_F(BrokerTest, TheLargestAnswerStillCrosses) {
  auto c = Controller("ctrl-0009");
  WaitOnline("ctrl-0009", true);
  auto f = RelayAsync("ctrl-0009", "/api/devices");
  Message req = NextRequest(*c);
  std::string body(cloudprotocol::kMaxResponseBody, '\xff');
  Answer(*c, req.id, 200, body);
  auto r = f.get();
  ASSERT_OK(r);
  EXPECT_EQ(r->body.size(), body.size());
}

// What a watcher holds is bounded in bytes as well as in messages: large
// events beyond its budget are dropped for it, and once it has written what
// it held it takes new ones again.
TEST_F(BrokerTest, AWatcherHoldsAtMostItsByteBudget) {
  auto slow = broker_->Subscribe("ctrl-0010", 512);
  auto c = Controller("ctrl-0010");
  WaitOnline("ctrl-0010", true);
  ASSERT_EQ(Pop(slow.queue)["data"]["online"], false);
  ASSERT_EQ(Pop(slow.queue)["data"]["online"], true);
  const std::string big = "\"" + std::string(1u << 20, 'e') + "\"";
  auto event = [&](int n) { return R"({"type":"event","event":[)" + std::to_string(n) + "," + big + "]}"; };
  constexpr int kEvents = 12;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(c->Write(event(i)));
  ASSERT_TRUE(c->Write(R"({"type":"event","event":"last"})"));
  // The small last event arrives once the big ones before it were handled.
  std::vector<std::shared_ptr<const std::string>> held;
  size_t heldBytes = 0;
  while (true) {
    auto m = slow.queue->PopFor(5s);
    ASSERT_OK(m);
    if (**m == "\"last\"") break;
    heldBytes += (*m)->size();
    held.push_back(*m);
  }
  EXPECT_LE(heldBytes, cloud::kWatchBytes);
  EXPECT_GE(held.size(), 2u);
  EXPECT_LT(held.size(), static_cast<size_t>(kEvents));

  // Let go of everything: the budget is free again.
  held.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Write(event(100 + i)));
  for (int i = 0; i < 3; ++i) {
    auto m = slow.queue->PopFor(5s);
    ASSERT_OK(m) << i;
    EXPECT_EQ(nlohmann::json::parse(**m)[0], 100 + i);
  }
}

// A stop goes to the controller at once, ahead of the requests waiting for
// it, while an earlier request hangs at the controller; the requests queued
// behind the hanging one follow when it is answered.
TEST_F(BrokerTest, AStopPassesTheRequestsWaitingForTheController) {
  auto c = Controller("ctrl-0011");
  WaitOnline("ctrl-0011", true);
  auto hanging = RelayAsync("ctrl-0011", "/api/devices/slow", 20s);
  Message first = NextRequest(*c);
  ASSERT_EQ(first.path, "/api/devices/slow");
  std::vector<std::future<base::Result<cloud::RelayAnswer>>> queued;
  for (int i = 0; i < 8; ++i) queued.push_back(RelayAsync("ctrl-0011", "/api/devices/q" + std::to_string(i), 20s));
  std::this_thread::sleep_for(100ms);

  struct Case {
    std::string method, path;
  };
  const Case stops[] = {{"POST", "/api/stop"},
                        {"POST", "/api/dances/stop"},
                        {"POST", "/api/devices/can0/gestures/stop"},
                        {"GET", "/api/stop"}};
  for (const auto& st : stops) {
    SCOPED_TRACE(st.method + " " + st.path);
    auto stop = std::async(std::launch::async, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      Message m;
      m.method = st.method;
      m.path = st.path;
      auto r = broker_->Relay(ctx, "ctrl-0011", m);
      cancel();
      return r;
    });
    Message req = NextRequest(*c);
    EXPECT_EQ(req.path, st.path);
    Answer(*c, req.id, 200, "stopped");
    auto r = stop.get();
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "stopped");
  }

  // The others follow once the hanging one is answered.
  Answer(*c, first.id, 200, "slow");
  EXPECT_EQ(hanging.get()->body, "slow");
  for (size_t i = 0; i < queued.size(); ++i) {
    Message req = NextRequest(*c);
    ASSERT_FALSE(req.id.empty()) << i;
    Answer(*c, req.id, 200, req.path);
  }
  for (auto& f : queued) {
    auto r = f.get();
    ASSERT_OK(r);
  }
}

}  // namespace
