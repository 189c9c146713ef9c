// The event hub: /ws upgrades, event delivery to WebSocket clients and
// in-process subscribers, and the bounded, dropping queues.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/hub.h"
#include "api/server.h"
#include "api/ws_client.h"
#include "canlog/canlog.h"
#include "config/descriptors.h"
#include "httpserver/http_client.h"
#include "httpserver/websocket.h"
#include "motion/motion.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testhttp::RunningServer;

base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = config::LoadRegistry();
    ASSERT_OK(reg);
    api_ = api::NewServer({.registry = *reg,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(nullptr, QuietLog()),
                           .log = QuietLog(),
                           .allowedOrigins = {"https://app.example"},
                           .version = "v"});
    httpserver::ServerOptions o;
    o.handler = api_->Handler();
    o.log = QuietLog();
    server_ = std::make_unique<RunningServer>(std::move(o));
  }
  void TearDown() override {
    api_->CloseEventStreams();
    server_.reset();
  }

  // Waits (bounded) until the hub counts n clients.
  bool WaitClients(size_t n, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (api_->EventClientCount() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return api_->EventClientCount() == n;
  }

  api::ServerPtr api_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(HubTest, SubprotocolNegotiation) {
  struct Case {
    std::string offer, want;
  };
  const Case cases[] = {
      {"zelvix-v1", "zelvix-v1"},
      {"zelvix-v1, zelvix-token.abcdefghijklmnop", "zelvix-v1"},
      {"zelvix-token.abcdefghijklmnop, zelvix-v1", "zelvix-v1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offer: " + c.offer);
    testws::Client ws;
    ASSERT_TRUE(ws.Connect(server_->port(), "/ws", c.offer)) << ws.error();
    auto it = ws.response().find(boost::beast::http::field::sec_websocket_protocol);
    if (c.want.empty()) {
      EXPECT_EQ(it, ws.response().end());
    } else {
      ASSERT_NE(it, ws.response().end());
      EXPECT_EQ(std::string(it->value()), c.want);
    }
  }
}

TEST_F(HubTest, RefusedUpgrades) {
  struct Case {
    std::string label, request;
    int status;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {"plain GET", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"wrong version",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8\r\n" +
           key + "\r\n",
       400},
      {"bad key",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: short\r\n\r\n",
       400},
      // The CORS layer refuses a foreign origin before the upgrade is tried.
      {"foreign origin",
       "GET /ws HTTP/1.1\r\nHost: 10.0.0.5:7081\r\nOrigin: https://evil.example\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" +
           key + "\r\n",
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testhttp::Conn conn(server_->port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(api_->EventClientCount(), 0u);

  // The hub applies the origin test it is given to the upgrade's Origin.
  auto h = api::hub::New(QuietLog());
  auto refuseAll = [](std::string_view, const httpserver::Request&) { return false; };
  httpserver::Request req;
  req.method = "GET";
  req.headers.Add("Connection", "Upgrade");
  req.headers.Add("Upgrade", "websocket");
  req.headers.Add("Sec-WebSocket-Version", "13");
  req.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.headers.Add("Origin", "https://evil.example");
  auto resp = httpserver::ServeInMemory(
      [&](httpserver::ResponseWriter& w, httpserver::Request& r) { h->handle(w, r, refuseAll); }, req);
  EXPECT_EQ(resp.status, 403);
}

TEST_F(HubTest, AllowedOriginConnects) {
  testws::Client ws;
  ASSERT_TRUE(ws.Connect(server_->port(), "/ws", "zelvix-v1", {{"Origin", "https://app.example"}})) << ws.error();
  ASSERT_TRUE(WaitClients(1));
}

TEST_F(HubTest, EventsReachEveryClientInOrderAndClientMessagesAreIgnored) {
  testws::Client a, b;
  ASSERT_TRUE(a.Connect(server_->port())) << a.error();
  ASSERT_TRUE(b.Connect(server_->port())) << b.error();
  ASSERT_TRUE(WaitClients(2));
  // Whatever a client sends is discarded; its connection stays open.
  ASSERT_TRUE(a.Write("{\"type\":\"hello\"}"));
  ASSERT_TRUE(a.Write(std::string(100000, 'x')));

  canlog::Entry e = canlog::NewEntry("can0", "R2", "TX", 0x27, false, std::vector<uint8_t>{1, 2, 0xAB});
  auto sink = api_->LogSink();
  sink(e);
  api_->DanceEventBroadcaster()(json::object({{"state", "stopped"}}));
  api_->BroadcastDevices();

  for (auto* c : {&a, &b}) {
    auto m1 = c->Read();
    ASSERT_TRUE(m1) << c->error();
    json j1 = json::parse(*m1);
    EXPECT_EQ(j1["type"], "canlog");
    EXPECT_EQ(j1["data"]["iface"], "can0");
    EXPECT_EQ(j1["data"]["dir"], "TX");
    EXPECT_EQ(j1["data"]["dlc"], 3);
    EXPECT_EQ(j1["data"]["data"], "01 02 AB");
    // The entry keeps its key order on the wire.
    EXPECT_LT(m1->find("\"time\""), m1->find("\"iface\""));
    EXPECT_LT(m1->find("\"dlc\""), m1->find("\"data\":\"01"));
    auto m2 = c->Read();
    ASSERT_TRUE(m2);
    EXPECT_EQ(*m2, R"({"type":"dance-status","data":{"state":"stopped"}})");
    auto m3 = c->Read();
    ASSERT_TRUE(m3);
    EXPECT_EQ(*m3, R"({"type":"devices","data":[]})");
  }
}

// Messages leave in batches (several frames in one write, beside the
// WebSocket layer's own pongs): every size of frame arrives whole and in
// order, and a client's ping is answered in between.
TEST_F(HubTest, BatchedFramesOfEverySizeArriveWholeWithPongsBetween) {
  testws::Client c;
  ASSERT_TRUE(c.Connect(server_->port())) << c.error();
  ASSERT_TRUE(WaitClients(1));
  ASSERT_TRUE(c.Ping());
  ASSERT_TRUE(c.AwaitPong());  // the pong goes out ahead of the events
  // Lengths on both sides of the frame header's 7-, 16- and 64-bit forms.
  const size_t sizes[] = {0, 1, 100, 125, 126, 1000, 65535, 65536, 200000};
  const int kRounds = 20;
  auto dance = api_->DanceEventBroadcaster();
  for (int round = 0; round < kRounds; ++round) {
    for (size_t n : sizes) dance(json::object({{"round", round}, {"pad", std::string(n, 'p')}}));
  }
  for (int round = 0; round < kRounds; ++round) {
    for (size_t n : sizes) {
      auto m = c.Read();
      ASSERT_TRUE(m) << c.error();
      json j = json::parse(*m);
      ASSERT_EQ(j["data"]["round"], round);
      ASSERT_EQ(j["data"]["pad"].get<std::string>().size(), n);
    }
  }
  EXPECT_TRUE(c.pongSeen());
}

// Writers of a busy stream wait for the shared tick and skip wake-ups while
// they wait: whatever the timing of bursts and pauses from several
// producers, no event is left behind in a queue (each producer's last event
// arrives without a later event to push it out), and each producer's events
// arrive in order.
TEST_F(HubTest, BurstsAndPausesOfSeveralProducersLeaveNoEventBehind) {
  constexpr int kClients = 3, kProducers = 3, kEvents = 400;
  std::vector<std::unique_ptr<testws::Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testws::Client>());
    ASSERT_TRUE(clients.back()->Connect(server_->port())) << clients.back()->error();
  }
  ASSERT_TRUE(WaitClients(kClients));

  struct Seen {
    int next[kProducers] = {};
    uint64_t dropped = 0;
    bool outOfOrder = false;
  };
  std::vector<Seen> seen(kClients);
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([&, c] {
      Seen& s = seen[c];
      auto done = [&] {
        int total = 0;
        for (int n : s.next) total += n;
        return total + static_cast<int>(s.dropped) >= kProducers * kEvents;
      };
      while (!done()) {
        auto m = clients[c]->Read(3s);  // a stranded event never comes
        if (!m) return;
        json j = json::parse(*m);
        if (j["type"] == "dropped") {
          s.dropped += j["data"]["count"].get<uint64_t>();
          continue;
        }
        const int p = j["data"]["p"], i = j["data"]["i"];
        if (i < s.next[p]) s.outOfOrder = true;
        s.next[p] = i + 1;
      }
    });
  }
  auto dance = api_->DanceEventBroadcaster();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Pauses shorter than a tick, about one tick and longer.
      const std::chrono::microseconds pauses[] = {0us, 150us, 900us, 1000us, 1700us, 3000us};
      unsigned r = 7u * static_cast<unsigned>(p) + 1;
      for (int i = 0; i < kEvents;) {
        r = r * 1103515245u + 12345u;
        const int burst = 1 + static_cast<int>((r >> 16) % 8);
        for (int k = 0; k < burst && i < kEvents; ++k, ++i) dance(json::object({{"p", p}, {"i", i}}));
        std::this_thread::sleep_for(pauses[(r >> 8) % std::size(pauses)]);
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : readers) t.join();
  for (int c = 0; c < kClients; ++c) {
    for (int p = 0; p < kProducers; ++p) {
      // The last event of every producer arrived (a loss to a full queue
      // would come with a notice, and is counted).
      EXPECT_TRUE(seen[c].next[p] == kEvents || seen[c].dropped > 0)
          << "client " << c << " producer " << p << " stopped at " << seen[c].next[p];
    }
    EXPECT_FALSE(seen[c].outOfOrder) << "client " << c;
  }
}

// A client that stops reading loses events once its socket buffers and its
// queue are full; when it reads again it gets what was queued and then one
// notice that says exactly how many events, and how many CAN log entries,
// it missed. Later events follow the notice.
TEST_F(HubTest, AClientThatFellBehindIsToldHowManyEventsItMissed) {
  testws::Client c;
  c.LimitReceiveBuffer(4096);
  ASSERT_TRUE(c.Connect(server_->port())) << c.error();
  ASSERT_TRUE(WaitClients(1));
  // Well past the socket buffers and the queue of 512, and produced well
  // within the 5 s write limit after which the server gives the client up.
  const int kEvents = 3000;
  const std::string pad(8000, 'p');
  auto dance = api_->DanceEventBroadcaster();
  auto sink = api_->LogSink();
  int canlogSent = 0;
  for (int i = 0; i < kEvents; ++i) {
    if (i % 2 == 0) {
      dance(json::object({{"i", i}, {"pad", pad}}));
    } else {
      sink(canlog::NewEntry("can0", "R2", "TX", static_cast<uint32_t>(i), false, std::vector<uint8_t>{1}));
      ++canlogSent;
    }
  }
  int received = 0, canlogReceived = 0, last = -1;
  std::optional<json> notice;
  while (!notice) {
    auto m = c.Read(3s);
    ASSERT_TRUE(m) << "no notice after " << received << " events: " << c.error();
    json j = json::parse(*m);
    if (j["type"] == "dropped") {
      notice = j["data"];
      break;
    }
    int i = j["type"] == "canlog" ? j["data"]["id"].get<int>() : j["data"]["i"].get<int>();
    EXPECT_GT(i, last);
    last = i;
    ++received;
    if (j["type"] == "canlog") ++canlogReceived;
  }
  EXPECT_GT((*notice)["count"].get<int>(), 0);
  EXPECT_EQ(received + (*notice)["count"].get<int>(), kEvents);
  EXPECT_EQ(canlogReceived + (*notice)["canlog"].get<int>(), canlogSent);
  dance(json::object({{"after", true}}));
  auto m = c.Read();
  ASSERT_TRUE(m) << c.error();
  EXPECT_EQ(*m, R"({"type":"dance-status","data":{"after":true}})");
}

// What a slow client's queue holds is bounded in bytes too: large events
// beyond its budget are dropped for it (and counted in the notice) long
// before 512 of them wait.
TEST_F(HubTest, ASlowClientsQueueHoldsAtMostItsByteBudget) {
  testws::Client c;
  c.LimitReceiveBuffer(4096);
  ASSERT_TRUE(c.Connect(server_->port())) << c.error();
  ASSERT_TRUE(WaitClients(1));
  // 64 events of 1 MiB: far under the 512 of the queue, 16 times its bytes.
  constexpr int kEvents = 64;
  const std::string pad(1u << 20, 'p');
  auto dance = api_->DanceEventBroadcaster();
  for (int i = 0; i < kEvents; ++i) dance(json::object({{"i", i}, {"pad", pad}}));
  int received = 0;
  std::optional<json> notice;
  while (!notice) {
    auto m = c.Read(10s);
    ASSERT_TRUE(m) << "no notice after " << received << " events: " << c.error();
    json j = json::parse(*m);
    if (j["type"] == "dropped") {
      notice = j["data"];
      break;
    }
    ++received;
  }
  // The queue's 4 MiB, the write under way and what the socket buffers took.
  EXPECT_LT(received, kEvents / 2);
  EXPECT_EQ(received + (*notice)["count"].get<int>(), kEvents);
}

TEST_F(HubTest, SubscriptionsHaveTheirOwnBoundedQueues) {
  auto tiny = api_->SubscribeEvents(0);  // room for one
  auto big = api_->SubscribeEvents(8);
  EXPECT_EQ(tiny.queue->Capacity(), 1u);
  for (int i = 0; i < 5; ++i) api_->DanceEventBroadcaster()(json::object({{"n", i}}));
  EXPECT_EQ(tiny.queue->Size(), 1u);
  EXPECT_EQ(big.queue->Size(), 5u);
  auto first = tiny.queue->TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "dance-status");
  EXPECT_EQ(first->data["n"], 0);  // the later ones were dropped, not the early one

  tiny.unsubscribe();
  tiny.unsubscribe();  // a second call does nothing
  api_->BroadcastDevices();
  EXPECT_EQ(tiny.queue->Size(), 0u);
  EXPECT_FALSE(tiny.queue->Closed());
  EXPECT_EQ(big.queue->Size(), 6u);
  big.unsubscribe();
}

// A client that never reads fills its socket and then its queue; the
// producer keeps going, a reading client keeps receiving, and the stalled
// one is closed once a write has waited for 5 s.
TEST_F(HubTest, StalledClientNeitherBlocksProducersNorOtherClients) {
  testhttp::Conn stalled(server_->port());
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(
      stalled.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  testws::Client reader;
  ASSERT_TRUE(reader.Connect(server_->port())) << reader.error();
  ASSERT_TRUE(WaitClients(2));

  // Far more than socket buffers and the queue of 512 hold.
  const int kEvents = 4000;
  const std::string pad(10000, 'p');
  std::atomic<int> received{0};
  std::thread readLoop([&] {
    while (received < kEvents) {
      auto m = reader.Read(10s);
      if (!m) break;
      ++received;
    }
  });
  // Had the producer waited for the stalled client, one broadcast would
  // have waited until that client's write limit (5 s) dropped it. The
  // longest single call is measured, not the whole run: on a loaded machine
  // producing 40 MB of events can itself take longer than the limit.
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < kEvents; ++i) {
    auto callStart = std::chrono::steady_clock::now();
    api_->DanceEventBroadcaster()(json::object({{"i", i}, {"pad", pad}}));
    longest = std::max(longest, std::chrono::steady_clock::now() - callStart);
    // Paced so the reading client's own queue never overflows.
    if (i % 256 == 255) std::this_thread::sleep_for(2ms);
  }
  EXPECT_LT(longest, api::kClientWriteLimit / 2);
  readLoop.join();
  EXPECT_EQ(received.load(), kEvents);

  // The stalled client is dropped after its write deadline.
  EXPECT_TRUE(WaitClients(1, api::kClientWriteLimit + 5s));
  // What it had received is a prefix far shorter than what was sent.
  std::string got;
  char buf[65536];
  const auto drainEnd = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < drainEnd) {
    pollfd p{stalled.fd(), POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = ::recv(stalled.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t frames = 0;
  for (size_t pos = 0; (pos = got.find("\"dance-status\"", pos)) != std::string::npos; ++pos) ++frames;
  EXPECT_GT(frames, 0u);
  EXPECT_LT(frames, static_cast<size_t>(kEvents) / 2);
}

TEST(ClientBatchTick, GrowsWithTheClientsUpToItsLongest) {
  const std::pair<size_t, std::chrono::milliseconds> cases[] = {
      {0, 1ms}, {1, 1ms}, {4, 1ms}, {5, 2ms}, {8, 2ms}, {9, 3ms}, {13, 4ms}, {16, 4ms}, {1000, 4ms},
  };
  for (const auto& [clients, tick] : cases) EXPECT_EQ(api::ClientBatchTick(clients), tick) << clients << " clients";
}

// With many watchers every busy writer waits the longer tick: a steady
// stream (an event every 200 us) reaches one of 16 clients in writes about
// 4 ms apart, where a 1 ms tick would send one every millisecond. The
// writes are seen as the reader's receives (a lagging reader only merges
// them), and every event arrives.
TEST_F(HubTest, ManyWatchersGetABusyStreamInWritesATickApart) {
  constexpr int kOthers = 15, kEvents = 1000;
  testhttp::Conn raw(server_->port());
  ASSERT_TRUE(
      raw.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::vector<std::unique_ptr<testws::Client>> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(std::make_unique<testws::Client>());
    ASSERT_TRUE(others.back()->Connect(server_->port())) << others.back()->error();
  }
  ASSERT_TRUE(WaitClients(kOthers + 1));

  std::vector<std::chrono::steady_clock::time_point> receives;
  int events = 0;
  std::thread reader([&] {
    std::string carry;  // the handshake answer, then a frame cut by a receive
    char buf[65536];
    while (events < kEvents) {
      pollfd p{raw.fd(), POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) return;
      ssize_t n = ::recv(raw.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      carry.append(buf, static_cast<size_t>(n));
      const size_t before = static_cast<size_t>(events);
      size_t pos = 0, last = 0;
      for (; (pos = carry.find("\"dance-status\"", pos)) != std::string::npos; ++pos, last = pos) ++events;
      if (static_cast<size_t>(events) > before) receives.push_back(std::chrono::steady_clock::now());
      carry.erase(0, last);
    }
  });
  auto dance = api_->DanceEventBroadcaster();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    dance(json::object({{"i", i}}));
    next += 200us;
    std::this_thread::sleep_until(next);
  }
  reader.join();
  ASSERT_EQ(events, kEvents);
  ASSERT_GT(receives.size(), 10u);
  std::vector<std::chrono::steady_clock::duration> gaps;
  for (size_t i = 1; i < receives.size(); ++i) gaps.push_back(receives[i] - receives[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
  EXPECT_GE(gaps[gaps.size() / 2], 3ms) << receives.size() << " receives";
}

TEST_F(HubTest, ClosedClientIsRemoved) {
  testws::Client ws;
  ASSERT_TRUE(ws.Connect(server_->port())) << ws.error();
  ASSERT_TRUE(WaitClients(1));
  ws.Close();
  EXPECT_TRUE(WaitClients(0));
  // Broadcasting to nobody is harmless.
  api_->BroadcastDevices();
}

// A client that announces a 2^36-byte frame, or sends a message that never
// ends, is closed with 1009 (the hub reads what clients send piecewise, so
// nothing of it is stored); the hub serves the next client as before.
TEST_F(HubTest, OversizedMessagesCloseTheClientWith1009) {
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless fragmented message" : "frame announcing 2^36 bytes");
    testws::Client bad;
    ASSERT_TRUE(bad.Connect(server_->port())) << bad.error();
    ASSERT_TRUE(WaitClients(1));
    EXPECT_EQ(testws::SendOversized(bad, endless, httpserver::kDefaultReadMessageMax), 1009);
    EXPECT_TRUE(WaitClients(0));

    testws::Client good;
    ASSERT_TRUE(good.Connect(server_->port())) << good.error();
    ASSERT_TRUE(WaitClients(1));
    api_->BroadcastDevices();
    auto m = good.Read();
    ASSERT_TRUE(m) << good.error();
    EXPECT_EQ(*m, R"({"type":"devices","data":[]})");
    good.Close();
    ASSERT_TRUE(WaitClients(0));
  }
}

}  // namespace
