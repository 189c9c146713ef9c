// The controller announces itself over mDNS at start-up and withdraws at
// shutdown. The test moves itself (and so the controller it starts) into a
// private network namespace first, so no packet reaches a real interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "dashboard/child.h"
#include "dashboard/test_certs.h"

namespace dashboard_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(AdvertiseStartupTest, AnnouncesTheBoundPortAndStopsCleanly) {
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "cannot create a private network namespace: " << std::strerror(errno);
  }
  ASSERT_EQ(Shell("ip link set lo up multicast on && ip link add zv0 type veth peer name zv1 && "
                  "ip addr add 10.231.0.1/24 dev zv0 && ip link set zv0 up && ip link set zv1 up"),
            0);

  TempDir dir;
  Child c(DASHBOARD_BIN,
          {"--addr", "10.231.0.1:0", "--ble-provisioning=false", "--data", dir.path() + "/data", "--name", "Lab Hand"},
          HermeticEnv(), dir.path());
  ASSERT_TRUE(c.WaitForStdout("控制台已启动", 10000ms)) << c.Stdout() << c.Stderr();
  const std::string out = c.Stdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("msg=控制台已启动 addr=10\\.231\\.0\\.1:([0-9]+) "))) << out;
  const std::string port = m[1];
  EXPECT_THAT(out, HasSubstr("level=INFO msg=\"mDNS 控制服务已广播\" service=_zelvixhand._tcp port=" + port + "\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("mDNS 控制服务广播失败")));
  // The announcement comes after the identity and before serving starts.
  EXPECT_LT(out.find("局域网共享控制已启用"), out.find("mDNS 控制服务已广播"));
  EXPECT_LT(out.find("mDNS 控制服务已广播"), out.find("控制台已启动"));

  c.Signal(SIGTERM);
  auto st = c.Wait(10000ms);
  ASSERT_TRUE(st.has_value()) << "did not stop";
  EXPECT_EQ(*st, 0) << c.Stdout();
  EXPECT_THAT(c.Stderr(), ::testing::IsEmpty());
}

// Bound to loopback only, the service is out of everybody else's reach:
// nothing is announced.
TEST(AdvertiseStartupTest, LoopbackListenerIsNotAnnounced) {
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "cannot create a private network namespace: " << std::strerror(errno);
  }
  ASSERT_EQ(Shell("ip link set lo up multicast on && ip link add zv0 type veth peer name zv1 && "
                  "ip addr add 10.231.0.1/24 dev zv0 && ip link set zv0 up && ip link set zv1 up"),
            0);
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    TempDir dir;
    Child c(DASHBOARD_BIN, {"--addr", addr, "--ble-provisioning=false", "--data", dir.path() + "/data"}, HermeticEnv(),
            dir.path());
    ASSERT_TRUE(c.WaitForStdout("控制台已启动", 10000ms)) << c.Stdout() << c.Stderr();
    c.Signal(SIGTERM);
    ASSERT_TRUE(c.Wait(10000ms).has_value());
    const std::string out = c.Stdout();
    EXPECT_THAT(out, HasSubstr("控制台仅监听本机回环地址，不进行 mDNS 广播"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("mDNS 控制服务已广播")));
  }
}

}  // namespace
}  // namespace dashboard_test
