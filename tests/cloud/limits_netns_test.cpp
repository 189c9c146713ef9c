// The built cloud against one address holding many connections, from an
// address other than loopback (loopback callers are a local reverse
// proxy's and have no per-address cap): the test moves itself, and so the
// cloud it starts, into a private network namespace whose loopback also
// holds the addresses it uses.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/child.h"
#include "httpserver/netns_client.h"

namespace {

using namespace std::chrono_literals;
using dashboard_test::Child;
using testnetns::Client;

constexpr const char* kCloudAddr = "10.234.0.1";
constexpr const char* kFar = "10.234.0.2";
constexpr const char* kOther = "10.234.0.3";

TEST(CloudLimitsNetnsTest, OneAddressKeepsOnlyItsShareOfConnections) {
  if (auto why = testnetns::EnterNamespace({kCloudAddr, kFar, kOther}); !why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/tmp/zelvix-cloud-limits-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  {
    Child c(CLOUD_BIN, {"--addr", std::string(kCloudAddr) + ":0", "--data", root + "/cloud-data"},
            dashboard_test::HermeticEnv(), root);
    ASSERT_TRUE(c.WaitForStdout("云服务已启动", 60s)) << c.Stdout() << c.Stderr();
    std::smatch m;
    const std::string out = c.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"re("addr":"10\.234\.0\.1:([0-9]+)")re"))) << out;
    const auto port = static_cast<uint16_t>(std::stoi(m[1]));

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 300; ++i) held.push_back(std::make_unique<Client>(kFar, kCloudAddr, port));
    std::this_thread::sleep_for(500ms);
    int open = 0;
    for (auto& h : held) open += !h->Closed(1ms);
    EXPECT_EQ(open, 64);
    // The newest of them is among those kept: the oldest made room.
    EXPECT_FALSE(held.back()->Closed(1ms));

    for (const char* from : {kFar, kOther}) {
      SCOPED_TRACE(from);
      Client probe(from, kCloudAddr, port);
      ASSERT_TRUE(probe.Send("GET /healthz HTTP/1.1\r\nHost: cloud\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(probe.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(15s), 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
