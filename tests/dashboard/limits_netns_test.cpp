// The built controller under a client that holds connections with headers
// it never finishes, from an address of the local network (not loopback):
// the test moves itself, and so the controller it starts, into a private
// network namespace whose loopback also holds the addresses it uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/child.h"
#include "dashboard/test_certs.h"
#include "httpserver/netns_client.h"

namespace dashboard_test {
namespace {

using namespace std::chrono_literals;
using testnetns::Client;

constexpr const char* kControllerAddr = "10.233.0.1";
constexpr const char* kFar = "10.233.0.2";
constexpr const char* kOther = "10.233.0.3";

std::string Request(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

bool Answered200(Client& c, const std::string& method, const std::string& path) {
  if (!c.connected() || !c.Send(Request(method, path))) return false;
  return c.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// 700 connections from one LAN address that trickle headers neither keep
// local callers (in both loopback forms) from stopping every hand, nor
// another LAN address out; the address keeps only its own share.
TEST(ControllerLimitsNetnsTest, TricklingHeadersLockNobodyOut) {
  if (auto why = testnetns::EnterNamespace({kControllerAddr, kFar, kOther}); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Child c(DASHBOARD_BIN,
          {"--addr", ":0", "--advertise=false", "--ble-provisioning=false", "--data", dir.path() + "/data"},
          HermeticEnv(), dir.path());
  ASSERT_TRUE(c.WaitForStdout("控制台已启动", 10000ms)) << c.Stdout() << c.Stderr();
  std::smatch m;
  const std::string out = c.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("msg=控制台已启动 addr=\\S*:([0-9]+) "))) << out;
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));

  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 700; ++i) {
    slow.push_back(std::make_unique<Client>(kFar, kControllerAddr, port));
    if (slow.back()->connected()) slow.back()->Send("POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  std::this_thread::sleep_for(500ms);
  // The address keeps its own share (well within the 5 s header limit,
  // which would close them all).
  int open = 0;
  for (auto& s : slow) open += !s->Closed(1ms);
  EXPECT_LE(open, 32);
  EXPECT_GT(open, 0);

  struct Caller {
    const char* from;
    const char* to;
    int requests;
  };
  // 127.0.0.1 reaches the dual-stack listener as ::ffff:127.0.0.1.
  const Caller local[] = {{"127.0.0.1", "127.0.0.1", 40}, {"::1", "::1", 10}};
  for (const auto& l : local) {
    SCOPED_TRACE(l.from);
    int ok = 0;
    for (int i = 0; i < l.requests; ++i) {
      Client client(l.from, l.to, port);
      ok += Answered200(client, "POST", "/api/stop");
    }
    EXPECT_EQ(ok, l.requests);
  }
  Client other(kOther, kControllerAddr, port);
  EXPECT_TRUE(Answered200(other, "GET", "/api/controller/info"));

  c.Signal(SIGTERM);
  auto st = c.Wait(10000ms);
  ASSERT_TRUE(st.has_value()) << "did not stop";
  EXPECT_EQ(*st, 0) << c.Stdout();
}

}  // namespace
}  // namespace dashboard_test
