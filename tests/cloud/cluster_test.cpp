// Two broker nodes linked through one nats-server (started by the test on
// loopback), each with its own HTTP server for controller connections:
// relays across nodes, events to watchers on both, the later connection
// winning across nodes, Disconnect and removal reaching the holding node, and a NATS
// outage.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "api/ws_client.h"
#include "cloud/broker.h"
#include "cloud/controller_stand_in.h"
#include "cloud/test_servers.h"
#include "httpserver/http_client.h"
#include "httpserver/mux.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using cloudprotocol::Message;
using cloudtest::Answer;
using cloudtest::NextRequest;
using json = nlohmann::json;

// One cloud node: a broker on the shared NATS server and an HTTP server on
// which controllers connect ("/connect?id=...").
struct Node {
  explicit Node(const std::string& natsURL, const std::string& name) {
    // The NATS client may still report a disconnection after the node is
    // gone (the test's nats-server stops last), so the log outlives it.
    log = std::make_shared<base::Logger>(base::Level::kDebug, [lines = lines](std::string_view line) {
      std::lock_guard l(lines->mu);
      lines->text += line;
    });
    auto link = cloud::NatsLink::Connect(natsURL, name, log);
    EXPECT_OK(link);
    broker = cloud::Broker::New(log, link.ok() ? std::move(*link) : nullptr);
    mux.HandleOrDie("GET /connect", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (!broker->Attach(r, r.QueryValue("id"), "Hand")) httpserver::Error(w, "no connection", 500);
    });
    httpserver::ServerOptions o;
    o.handler = mux.AsHandler();
    server = std::make_unique<testhttp::RunningServer>(std::move(o));
  }

  // As the program does at exit: the broker ends its connections while
  // the server's executor still runs them.
  ~Node() {
    broker->Close();
    server.reset();
  }

  std::unique_ptr<testws::Client> Controller(const std::string& id) {
    auto c = std::make_unique<testws::Client>();
    EXPECT_TRUE(c->Connect(server->port(), "/connect?id=" + id, "zelvix-device-v1")) << c->error();
    return c;
  }

  std::future<base::Result<cloud::RelayAnswer>> RelayAsync(const std::string& id, std::string path,
                                                           std::chrono::milliseconds limit = 5000ms) {
    return cloudtest::RelayAsync(broker, id, std::move(path), limit);
  }

  // Until the broker's Online answer is online (bounded).
  bool WaitOnline(const std::string& id, bool online) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (broker->Online(id) == online) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool Logged(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      {
        std::lock_guard l(lines->mu);
        if (lines->text.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  struct Lines {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  base::LoggerPtr log;
  std::shared_ptr<cloud::Broker> broker;
  httpserver::ServeMux mux;
  std::unique_ptr<testhttp::RunningServer> server;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = nats_.Start();
    ASSERT_OK(err);
    a_ = std::make_unique<Node>(nats_.URL(), "node-a");
    b_ = std::make_unique<Node>(nats_.URL(), "node-b");
  }

  static json Pop(const cloud::WatchQueuePtr& q, std::chrono::milliseconds limit = 5s) {
    auto m = q->PopFor(limit);
    if (!m.ok()) return nullptr;
    return json::parse(**m);
  }

  cloudtest::NatsServer nats_;
  std::unique_ptr<Node> a_, b_;
};

TEST_F(ClusterTest, ARelayFromAnotherNodeReachesTheController) {
  auto c = a_->Controller("ctrl-1.x*");  // characters a NATS subject cannot hold
  ASSERT_TRUE(b_->WaitOnline("ctrl-1.x*", true));
  EXPECT_EQ(b_->broker->ConnectedCount(), 0u);

  auto f = b_->RelayAsync("ctrl-1.x*", "/api/devices?x=1");
  Message req = NextRequest(*c);
  EXPECT_EQ(req.type, "request");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/devices?x=1");
  Answer(*c, req.id, 201, std::string("\0bin\xff", 5));
  auto r = f.get();
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, std::string("\0bin\xff", 5));
  EXPECT_EQ(r->headers["Content-Type"], std::vector<std::string>{"application/json"});

  // The controller's own errors and a bad status come back as they would
  // on one node.
  struct Case {
    int status;
    std::string error;
    std::string want;
  };
  for (const auto& k : {Case{600, "", "控制器返回无效状态码: 600"},
                        Case{0, "本地响应超过云中继大小限制", "本地响应超过云中继大小限制"}}) {
    auto g = b_->RelayAsync("ctrl-1.x*", "/api/models");
    Answer(*c, NextRequest(*c).id, k.status, "", k.error);
    auto e = g.get();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), k.want);
  }

  // The holding node still sends one request at a time: a relay from
  // node B that gives up while the first one waits was never sent, and a
  // relay from node A waits its turn.
  auto r1 = b_->RelayAsync("ctrl-1.x*", "/api/one");
  Message first = NextRequest(*c);
  auto r2 = b_->RelayAsync("ctrl-1.x*", "/api/two", 500ms);
  auto r3 = a_->RelayAsync("ctrl-1.x*", "/api/three");
  auto gaveUp = r2.get();
  ASSERT_FALSE(gaveUp.ok());
  EXPECT_TRUE(base::Is(gaveUp.error(), base::ErrDeadlineExceeded)) << gaveUp.error().Text();
  // Node A's wait for it ends as long after the request reached A as B's
  // did after sending it; the time on the wire comes on top.
  std::this_thread::sleep_for(200ms);
  Answer(*c, first.id, 200, first.path);
  Message next = NextRequest(*c);
  EXPECT_EQ(next.path, "/api/three");
  Answer(*c, next.id, 200, next.path);
  for (auto [f, want] : {std::pair{&r1, "/api/one"}, std::pair{&r3, "/api/three"}}) {
    auto r = f->get();
    ASSERT_OK(r) << want;
    EXPECT_EQ(r->body, want);
  }
}

// Relays from another node for a controller that does not answer wait on
// a few workers behind a bounded queue: those beyond are answered at once
// that the cloud is busy, and a stop still goes through.
TEST_F(ClusterTest, RelaysFromAnotherNodeShareAFewWorkersAndAStopStillCrosses) {
  auto c = a_->Controller("ctrl-silent");
  ASSERT_TRUE(b_->WaitOnline("ctrl-silent", true));
  constexpr int kRelays = 16 + 256 + 40;
  std::vector<std::future<base::Result<cloud::RelayAnswer>>> relays;
  for (int i = 0; i < kRelays; ++i) relays.push_back(b_->RelayAsync("ctrl-silent", "/api/devices", 20s));
  // The one request the controller got stays unanswered.
  Message first = NextRequest(*c);
  ASSERT_EQ(first.path, "/api/devices");

  auto stop = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    Message m;
    m.method = "POST";
    m.path = "/api/stop";
    auto r = b_->broker->Relay(ctx, "ctrl-silent", m);
    cancel();
    return r;
  });
  Message req = NextRequest(*c);
  ASSERT_EQ(req.path, "/api/stop");
  Answer(*c, req.id, 200, "stopped");
  auto stopped = stop.get();
  ASSERT_OK(stopped);
  EXPECT_EQ(stopped->body, "stopped");

  int busy = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto& f : relays) {
    if (f.wait_until(deadline) != std::future_status::ready) continue;
    auto r = f.get();
    if (!r.ok() && r.error().Text() == cloud::ErrBusy.Text()) ++busy;
  }
  EXPECT_GE(busy, 40);
  c->Close();  // the rest end as offline
}

TEST_F(ClusterTest, OfflineTimeoutAndLostConnectionAcrossNodes) {
  // Nobody holds it: "no responders" answers at once.
  auto start = std::chrono::steady_clock::now();
  auto offline = b_->RelayAsync("nobody-00", "/api/devices", 10s).get();
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(base::Is(offline.error(), cloud::ErrOffline));
  EXPECT_EQ(offline.error().Text(), "控制器当前不在线");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(b_->broker->Online("nobody-00"));

  auto c = a_->Controller("ctrl-0002");
  ASSERT_TRUE(b_->WaitOnline("ctrl-0002", true));
  // No answer in time: the deadline, on the asking node too.
  auto slow = b_->RelayAsync("ctrl-0002", "/api/devices", 400ms);
  NextRequest(*c);
  auto r = slow.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();

  // The connection ends while a relay from the other node waits.
  auto waiting = b_->RelayAsync("ctrl-0002", "/api/devices");
  NextRequest(*c);
  c->Close();
  auto lost = waiting.get();
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(base::Is(lost.error(), cloud::ErrOffline)) << lost.error().Text();
  EXPECT_TRUE(b_->WaitOnline("ctrl-0002", false));
}

TEST_F(ClusterTest, EventsAndStatusReachWatchersOnBothNodes) {
  auto onA = a_->broker->Subscribe("ctrl-0005", 16);
  auto onB = b_->broker->Subscribe("ctrl-0005", 16);
  auto offlineStatus = json::parse(R"({"type":"controller-online","data":{"online":false}})");
  EXPECT_EQ(Pop(onA.queue), offlineStatus);
  EXPECT_EQ(Pop(onB.queue), offlineStatus);

  auto c = a_->Controller("ctrl-0005");
  auto online = json::parse(R"({"type":"controller-online","data":{"deviceId":"ctrl-0005","online":true}})");
  EXPECT_EQ(Pop(onA.queue), online);
  EXPECT_EQ(Pop(onB.queue), online);
  // A watcher that comes later on the other node learns it is online.
  auto lateB = b_->broker->Subscribe("ctrl-0005", 16);
  EXPECT_EQ(Pop(lateB.queue), json::parse(R"({"type":"controller-online","data":{"online":true}})"));

  // Events arrive once and byte for byte on both nodes.
  const std::string event = R"({"type":"canlog",  "data":[{"id":"0x01"}]})";
  ASSERT_TRUE(c->Write(R"({"type":"event","event":)" + event + "}"));
  ASSERT_TRUE(c->Write(R"({"type":"event","event":{"type":"devices"}})"));
  for (auto* q : {&onA.queue, &onB.queue, &lateB.queue}) {
    auto m = (*q)->PopFor(5s);
    ASSERT_OK(m);
    EXPECT_EQ(**m, event);
    EXPECT_EQ(Pop(*q), json::parse(R"({"type":"devices"})"));
    EXPECT_FALSE((*q)->PopFor(200ms).ok()) << "a duplicate";
  }

  // A node whose last watcher left gets nothing more; the others still do.
  onB.unsubscribe();
  lateB.unsubscribe();
  auto again = b_->broker->Subscribe("ctrl-0005", 16);
  EXPECT_EQ(Pop(again.queue)["data"]["online"], true);
  ASSERT_TRUE(c->Write(R"({"type":"event","event":{"n":2}})"));
  EXPECT_EQ(Pop(onA.queue), json::parse(R"({"n":2})"));
  EXPECT_EQ(Pop(again.queue), json::parse(R"({"n":2})"));
  EXPECT_FALSE(onB.queue->PopFor(200ms).ok());

  // The controller goes: offline on both nodes.
  c->Close();
  auto offlineChange = json::parse(R"({"type":"controller-online","data":{"deviceId":"ctrl-0005","online":false}})");
  EXPECT_EQ(Pop(onA.queue), offlineChange);
  EXPECT_EQ(Pop(again.queue), offlineChange);
}

// An account-wide watcher on one node hears every controller's online
// changes and every account notice, wherever they happen, exactly once.
TEST_F(ClusterTest, AccountWideWatchersHearEveryNode) {
  struct Heard {
    std::mutex mu;
    std::vector<std::string> items;
    void add(std::string s) {
      std::lock_guard l(mu);
      items.push_back(std::move(s));
    }
    std::vector<std::string> get() {
      std::lock_guard l(mu);
      return items;
    }
  };
  auto heard = std::make_shared<Heard>();
  uint64_t watch = b_->broker->WatchAll(
      [heard](const std::string& id, bool online) { heard->add(id + (online ? " online" : " offline")); },
      [heard](const std::string& account) { heard->add("account " + account); });
  // In any order: what happens on the watcher's own node arrives before
  // what another node published a moment earlier.
  auto waitFor = [&](std::vector<std::string> want) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (heard->get().size() < want.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // nothing more, nothing twice
    auto got = heard->get();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  };
  auto onA = a_->Controller("ctrl-on-a");
  ASSERT_TRUE(b_->WaitOnline("ctrl-on-a", true));
  waitFor({"ctrl-on-a online"});
  a_->broker->AccountChanged("acct-1");
  b_->broker->AccountChanged("acct-2");
  waitFor({"ctrl-on-a online", "account acct-1", "account acct-2"});
  auto onB = b_->Controller("ctrl-on-b");
  onA->Close();
  waitFor({"ctrl-on-a online", "account acct-1", "account acct-2", "ctrl-on-b online", "ctrl-on-a offline"});
  b_->broker->UnwatchAll(watch);
  a_->broker->AccountChanged("acct-3");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heard->get().size(), 5u);
}

TEST_F(ClusterTest, AFullWatcherOnOneNodeLosesOnlyItsOwnMessages) {
  auto slow = b_->broker->Subscribe("ctrl-0007", 64);
  auto fast = b_->broker->Subscribe("ctrl-0007", 4096);
  auto local = a_->broker->Subscribe("ctrl-0007", 4096);
  auto c = a_->Controller("ctrl-0007");
  constexpr int kEvents = 1500;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(c->Write(R"({"type":"event","event":{"n":)" + std::to_string(i) + "}}"));
  }
  // Both the fast watchers get every message: two statuses, then the
  // events in order.
  for (auto* q : {&fast.queue, &local.queue}) {
    ASSERT_EQ(Pop(*q)["type"], "controller-online");
    ASSERT_EQ(Pop(*q)["type"], "controller-online");
    for (int i = 0; i < kEvents; ++i) {
      auto m = Pop(*q);
      ASSERT_EQ(m, json({{"n", i}})) << "event " << i;
    }
  }
  EXPECT_EQ(slow.queue->Size(), 64u);
}

TEST_F(ClusterTest, TheLaterConnectionWinsAcrossNodes) {
  auto watchA = a_->broker->Subscribe("ctrl-0006", 16);
  auto watchB = b_->broker->Subscribe("ctrl-0006", 16);
  Pop(watchA.queue);
  Pop(watchB.queue);
  auto first = a_->Controller("ctrl-0006");
  EXPECT_EQ(Pop(watchA.queue)["data"]["online"], true);
  EXPECT_EQ(Pop(watchB.queue)["data"]["online"], true);

  // The controller connects again, to the other node: its connection on
  // node A ends without an offline status anywhere.
  auto second = b_->Controller("ctrl-0006");
  EXPECT_EQ(Pop(watchA.queue)["data"]["online"], true);
  EXPECT_EQ(Pop(watchB.queue)["data"]["online"], true);
  EXPECT_FALSE(first->Read(3s).has_value());
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(watchA.queue->PopFor(300ms).ok());
  EXPECT_FALSE(watchB.queue->PopFor(10ms).ok());
  EXPECT_TRUE(a_->WaitOnline("ctrl-0006", true));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (a_->broker->ConnectedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(a_->broker->ConnectedCount(), 0u);
  EXPECT_EQ(b_->broker->ConnectedCount(), 1u);

  // Relays from either node reach the new connection.
  for (auto* node : {a_.get(), b_.get()}) {
    auto f = node->RelayAsync("ctrl-0006", "/api/models");
    Message req = NextRequest(*second);
    Answer(*second, req.id, 204);
    auto r = f.get();
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 204);
  }
}

TEST_F(ClusterTest, DisconnectReachesTheNodeHoldingTheConnection) {
  auto watchB = b_->broker->Subscribe("ctrl-0008", 16);
  Pop(watchB.queue);
  auto c = a_->Controller("ctrl-0008");
  EXPECT_EQ(Pop(watchB.queue)["data"]["online"], true);
  b_->broker->Disconnect("ctrl-0008");
  EXPECT_FALSE(c->Read(3s).has_value());
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(Pop(watchB.queue)["data"]["online"], false);
  EXPECT_TRUE(a_->Logged("控制器已断开云服务"));
  EXPECT_TRUE(b_->WaitOnline("ctrl-0008", false));
}

// A controller removed from the cloud through another node is told so over
// its link before the link ends, whichever node holds it.
TEST_F(ClusterTest, RemovalReachesTheControllerOnAnotherNode) {
  auto watchB = b_->broker->Subscribe("ctrl-0010", 16);
  Pop(watchB.queue);
  auto c = a_->Controller("ctrl-0010");
  EXPECT_EQ(Pop(watchB.queue)["data"]["online"], true);
  b_->broker->Remove("ctrl-0010");
  auto told = c->Read(3s);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(json::parse(*told), json({{"type", "removed"}}));
  // It does not hang up itself here: the node closes the link soon after.
  EXPECT_FALSE(c->Read(5s).has_value());
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(Pop(watchB.queue)["data"]["online"], false);
  EXPECT_TRUE(b_->WaitOnline("ctrl-0010", false));
}

// A member's access ended on one node reaches the streams watching the
// controller on the other, which close for that account.
TEST_F(ClusterTest, EndedAccessReachesWatchersOnTheOtherNode) {
  auto watchB = b_->broker->Subscribe("ctrl-0011", 16);
  Pop(watchB.queue);
  a_->broker->EndAccess("ctrl-0011", "acct-1");
  EXPECT_EQ(Pop(watchB.queue), json({{"type", "access-ended"}, {"data", {{"accountId", "acct-1"}}}}));
  watchB.unsubscribe();
}

TEST_F(ClusterTest, EndedSessionsReachWatchersOnTheOtherNode) {
  struct Heard {
    std::mutex mu;
    std::vector<cloud::EndedSessions> items;
  };
  auto heard = std::make_shared<Heard>();
  uint64_t watch = b_->broker->WatchAll(nullptr, nullptr, [heard](const cloud::EndedSessions& e) {
    std::lock_guard l(heard->mu);
    heard->items.push_back(e);
  });
  a_->broker->SessionsEnded({"acct-1", "", "keep-id"});
  a_->broker->SessionsEnded({"acct-2", "one-id", ""});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<cloud::EndedSessions> got;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard l(heard->mu);
      got = heard->items;
    }
    if (got.size() >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  b_->broker->UnwatchAll(watch);
  ASSERT_EQ(got.size(), 2u);
  // Which sessions each notice covers, as the other node reads it.
  EXPECT_TRUE(got[0].Covers("acct-1", "other-id"));
  EXPECT_FALSE(got[0].Covers("acct-1", "keep-id"));
  EXPECT_FALSE(got[0].Covers("acct-2", "other-id"));
  EXPECT_TRUE(got[1].Covers("acct-2", "one-id"));
  EXPECT_FALSE(got[1].Covers("acct-2", "other-id"));
}

TEST_F(ClusterTest, ANatsOutageIsRiddenOut) {
  auto c = a_->Controller("ctrl-0009");
  ASSERT_TRUE(b_->WaitOnline("ctrl-0009", true));
  EXPECT_EQ(a_->broker->ClusterConnected(), std::optional<bool>(true));  // what the metrics show
  nats_.Stop();
  EXPECT_TRUE(a_->Logged("与 NATS 的连接已断开，正在重连"));
  EXPECT_EQ(a_->broker->ClusterConnected(), std::optional<bool>(false));
  // Node A still serves its own controller meanwhile.
  auto local = a_->RelayAsync("ctrl-0009", "/api/local");
  Answer(*c, NextRequest(*c).id, 200, "local");
  EXPECT_EQ(local.get()->body, "local");

  auto err = nats_.Start();
  ASSERT_OK(err);
  EXPECT_TRUE(a_->Logged("已重新连接 NATS"));
  EXPECT_TRUE(b_->Logged("已重新连接 NATS"));
  EXPECT_EQ(a_->broker->ClusterConnected(), std::optional<bool>(true));
  // Subscriptions come back with the connection.
  ASSERT_TRUE(b_->WaitOnline("ctrl-0009", true));
  auto f = b_->RelayAsync("ctrl-0009", "/api/after");
  Message req = NextRequest(*c);
  EXPECT_EQ(req.path, "/api/after");
  Answer(*c, req.id, 200, "after");
  auto r = f.get();
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "after");
}

TEST(NatsLogName, KeepsHostsAndDropsCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://127.0.0.1:4222", "127.0.0.1:4222"},
      {" nats://user:s3cret@nats.example:4222/ ", "nats.example:4222"},
      {"nats://token@a:1, nats://b:2", "a:1,b:2"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(cloud::NatsLogName(url), want) << url;
}

TEST(NatsLink, AnUnreachableServerIsAnErrorAtStart) {
  auto link = cloud::NatsLink::Connect("nats://127.0.0.1:1", "t", nullptr);
  ASSERT_FALSE(link.ok());
  EXPECT_NE(link.error().Text().find("连接 NATS"), std::string::npos) << link.error().Text();
}

// A subscription handler that throws loses that message only: the
// library's delivery thread goes on with the next one.
TEST(NatsLink, AThrowingHandlerLosesOnlyItsMessage) {
  cloudtest::NatsServer nats;
  ASSERT_OK(nats.Start());
  auto lines = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto log = std::make_shared<base::Logger>(base::Level::kDebug, [lines, mu](std::string_view line) {
    std::lock_guard l(*mu);
    *lines += line;
  });
  auto link = cloud::NatsLink::Connect(nats.URL(), "t", log);
  ASSERT_OK(link);
  // A node does not hear its own messages: another one sends them.
  auto sender = cloud::NatsLink::Connect(nats.URL(), "s", log);
  ASSERT_OK(sender);
  auto got = std::make_shared<base::BoundedQueue<std::string>>(8);
  auto sub = (*link)->Subscribe("t.x", [got](const cloud::NatsLink::Message& m) {
    if (m.data == "throw") throw std::runtime_error("boom in a delivery");
    got->Offer(std::string(m.data));
  });
  ASSERT_OK(sub);
  ASSERT_OK((*link)->Flush(2s));
  ASSERT_OK((*sender)->Publish("t.x", "throw"));
  ASSERT_OK((*sender)->Publish("t.x", "after"));
  auto m = got->PopFor(5s);
  ASSERT_OK(m) << [&] {
    std::lock_guard l(*mu);
    return *lines;
  }();
  EXPECT_EQ(*m, "after");
  std::lock_guard l(*mu);
  EXPECT_NE(lines->find("boom in a delivery"), std::string::npos) << *lines;
}

}  // namespace
