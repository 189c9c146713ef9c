// Connection caps by source address. Clients on other addresses than the
// machine's loopback are needed, so the test moves itself into a private
// network namespace and gives its loopback interface a few more addresses
// (nothing leaves the namespace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/http_client.h"
#include "httpserver/server.h"

namespace {

using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr const char* kServerAddr = "10.232.0.1";
constexpr const char* kFarA = "10.232.0.2";
constexpr const char* kFarB = "10.232.0.3";

// Moves the process into a fresh network namespace whose loopback also
// holds the server's and the far clients' addresses; "" or why not.
std::string EnterNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a private network namespace: ") + std::strerror(errno);
  }
  std::string cmd = std::string("ip link set lo up && ip addr add ") + kServerAddr + "/32 dev lo && ip addr add " +
                    kFarA + "/32 dev lo && ip addr add " + kFarB + "/32 dev lo";
  if (std::system(cmd.c_str()) != 0) return "cannot configure the namespace's loopback";
  return "";
}

// One client connection from a chosen source address (IPv4 or IPv6).
class Client {
 public:
  Client(const std::string& from, const std::string& to, uint16_t port) {
    const bool v6 = from.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage src{}, dst{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&src);
      auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
      s->sin6_family = d->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from.c_str(), &s->sin6_addr);
      ::inet_pton(AF_INET6, to.c_str(), &d->sin6_addr);
      d->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&src);
      auto* d = reinterpret_cast<sockaddr_in*>(&dst);
      s->sin_family = d->sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &s->sin_addr);
      ::inet_pton(AF_INET, to.c_str(), &d->sin_addr);
      d->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    }
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&src), len) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), len) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes or timeout passes.
  std::string ReadAll(std::chrono::milliseconds timeout = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the server closed the connection within timeout.
  bool Closed(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[256];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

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
    if (auto why = EnterNamespace(); !why.empty()) GTEST_SKIP() << why;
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
