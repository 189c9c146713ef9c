// Connection caps by source address. Clients on other addresses than the
// machine's loopback are needed, so the test moves itself into a private
// network namespace and gives its loopback interface a few more addresses
// (nothing leaves the namespace).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/http_client.h"
#include "httpserver/netns_client.h"
#include "httpserver/server.h"

namespace {

using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr const char* kServerAddr = "10.232.0.1";
constexpr const char* kFarA = "10.232.0.2";
constexpr const char* kFarB = "10.232.0.3";

using testnetns::Client;

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: hand\r\nConnection: close\r\n\r\n";
}

// A request whose header never ends.
constexpr std::string_view kSlowHeader = "POST /api/x HTTP/1.1\r\nHost: hand\r\nX-Slow: ";

bool Answered(Client& c, const std::string& path) {
  if (!c.connected() || !c.Send(Get(path))) return false;
  return c.ReadAll().find("HTTP/1.1 200 OK\r\n") == 0;
}

class LimitsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testnetns::EnterNamespace({kServerAddr, kFarA, kFarB}); !why.empty()) GTEST_SKIP() << why;
  }

  static httpserver::ServerOptions Options() {
    httpserver::ServerOptions o;
    o.handler = [](ResponseWriter& w, Request& r) { w.Write("done " + r.path); };
    o.readHeaderTimeout = 30s;  // the slow clients outlast the test
    o.log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
    return o;
  }
};

// Connections that started a request header and never finish it hold no
// work: at the cap they make room like idle ones, so neither other
// addresses nor local callers are locked out.
TEST_F(LimitsNetnsTest, TricklingHeadersDoNotLockOthersOut) {
  auto o = Options();
  o.maxConnections = 40;
  testhttp::RunningServer s(std::move(o), ":0");
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 120; ++i) {
    auto c = std::make_unique<Client>(kFarA, kServerAddr, s.port());
    if (c->connected()) c->Send(kSlowHeader);
    slow.push_back(std::move(c));
  }
  std::this_thread::sleep_for(300ms);
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {{kFarB, kServerAddr}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      Client client(c.from, c.to, s.port());
      if (Answered(client, "/stop")) ++ok;
    }
    EXPECT_EQ(ok, 20);
  }
}

// One address may hold only its share: beyond it its own longest-waiting
// connection is closed, while every other address keeps what it has.
TEST_F(LimitsNetnsTest, OneSourceClosesItsOwnConnectionsBeyondItsShare) {
  auto o = Options();
  o.maxConnectionsPerSource = 8;
  testhttp::RunningServer s(std::move(o), ":0");
  std::vector<std::unique_ptr<Client>> fromB;
  for (int i = 0; i < 6; ++i) {
    fromB.push_back(std::make_unique<Client>(kFarB, kServerAddr, s.port()));
    ASSERT_TRUE(fromB.back()->connected());
  }
  std::vector<std::unique_ptr<Client>> fromA;
  for (int i = 0; i < 30; ++i) {
    fromA.push_back(std::make_unique<Client>(kFarA, kServerAddr, s.port()));
    fromA.back()->Send(kSlowHeader);
  }
  std::this_thread::sleep_for(500ms);
  // 22 of A's connections were closed to make room for its later ones;
  // 8 stay open, and so do all of B's.
  int closedA = 0;
  for (auto& a : fromA) closedA += a->Closed(50ms);
  EXPECT_EQ(closedA, 22);
  EXPECT_FALSE(fromA.back()->Closed(50ms));
  for (auto& b : fromB) EXPECT_TRUE(Answered(*b, "/b"));
  // Local callers have no share to keep to.
  std::vector<std::unique_ptr<Client>> local;
  for (int i = 0; i < 20; ++i) {
    local.push_back(std::make_unique<Client>("127.0.0.1", "127.0.0.1", s.port()));
    local.back()->Send(kSlowHeader);
  }
  std::this_thread::sleep_for(200ms);
  for (auto& l : local) EXPECT_FALSE(l->Closed(50ms));
}

// When every connection has a request under way nothing can make room:
// another address is refused, a local caller still gets in when the
// server admits local callers beyond its cap.
TEST_F(LimitsNetnsTest, LocalCallersGetInWhenEveryConnectionIsBusy) {
  std::atomic<bool> release{false};
  auto o = Options();
  o.maxConnections = 8;
  o.admitLocalBeyondCap = true;
  o.handler = [&release](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      while (!release.load()) std::this_thread::sleep_for(5ms);
    }
    w.Write("done " + r.path);
  };
  testhttp::RunningServer s(std::move(o), ":0");
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Client>(kFarA, kServerAddr, s.port()));
    ASSERT_TRUE(busy.back()->Send(Get("/hold")));
  }
  std::this_thread::sleep_for(300ms);
  Client far(kFarB, kServerAddr, s.port());
  EXPECT_TRUE(far.Closed(2000ms));
  for (const char* from : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(from);
    Client local(from, from, s.port());
    EXPECT_TRUE(Answered(local, "/stop"));
  }
  release = true;
  for (auto& b : busy) EXPECT_NE(b->ReadAll().find("done /hold"), std::string::npos);
}

}  // namespace
