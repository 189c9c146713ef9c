// Start-up, logging, exit statuses and shutdown of the built cloud program.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cloud/test_servers.h"
#include "dashboard/child.h"
#include "httpserver/http_client.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using dashboard_test::Child;
namespace fs = std::filesystem;

// Limits are generous: each start creates a store and syncs it to disk, and
// right after a large build a sync can wait many seconds for the disk
// (a start that took over 20 s was seen once in CI-like runs).
class CloudStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-cloud-start-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<Child> Start(std::vector<std::string> extraEnv = {}, std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data"};
    auto env = dashboard_test::HermeticEnv();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<Child>(CLOUD_BIN, args, env, root_);
  }

  // The port of the start line, or 0.
  static int Port(const std::string& out) {
    std::smatch m;
    static const std::regex re(
        R"re("msg":"ZelvixBot 云服务已启动","addr":"127\.0\.0\.1:([0-9]+)","version":"v26\.9\.3")re");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
  }

  std::string root_;
};

TEST_F(CloudStartupTest, BootstrapServeAndOrderlyShutdown) {
  auto c = Start({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME= Root ", "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=correct horse battery"});
  ASSERT_TRUE(c->WaitForStdout("云服务已启动", 60s)) << c->Stdout() << c->Stderr();
  int port = Port(c->Stdout());
  ASSERT_GT(port, 0) << c->Stdout();
  // Every line is one JSON object; the password never appears.
  std::string out = c->Stdout();
  EXPECT_NE(out.find(R"("msg":"初始管理员已创建","username":"root")"), std::string::npos) << out;
  EXPECT_EQ(out.find("correct horse"), std::string::npos);
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    auto line = out.substr(start, end - start);
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    start = end == std::string::npos ? out.size() : end + 1;
  }
  auto h = testhttp::Do(port, "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  auto login =
      testhttp::Do(port, "POST", "/api/v1/auth/login", R"({"username":"ROOT","password":"correct horse battery"})");
  EXPECT_EQ(login.status, 200) << login.body;

  // The data directory and the store file are private.
  EXPECT_EQ(fs::status(root_ + "/cloud-data").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ + "/cloud-data/cloud.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second process on the same data fails after the lock wait.
  auto second = Start({}, {"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data"});
  auto st2 = second->Wait(60s);
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(*st2, 1);
  EXPECT_NE(second->Stdout().find(R"("msg":"初始化云服务数据失败","err":"打开云服务数据库: )"), std::string::npos)
      << second->Stdout();

  c->Signal(SIGTERM);
  auto st = c->Wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST_F(CloudStartupTest, WarnsWithoutAccountsAndReportsExitStatuses) {
  auto c = Start();
  ASSERT_TRUE(c->WaitForStdout("云服务已启动", 60s)) << c->Stdout();
  EXPECT_NE(
      c->Stdout().find(
          R"("level":"WARN","msg":"云服务尚无账号；请通过 ZELVIX_CLOUD_BOOTSTRAP_USERNAME/PASSWORD 创建初始管理员")"),
      std::string::npos)
      << c->Stdout();
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait(15s), 0);

  auto help = Start({}, {"--help"});
  EXPECT_EQ(help->Wait(10s), 0);
  EXPECT_NE(help->Stderr().find("云服务监听地址"), std::string::npos);
  EXPECT_NE(help->Stderr().find("允许访问云 API 的 Origin，多个值用逗号分隔"), std::string::npos);
  EXPECT_NE(help->Stderr().find("-database string"), std::string::npos) << help->Stderr();
  EXPECT_NE(help->Stderr().find("-nats string"), std::string::npos) << help->Stderr();
  auto bad = Start({}, {"--nope"});
  EXPECT_EQ(bad->Wait(10s), 2);
  auto badBool = Start({}, {"--debug=maybe"});
  EXPECT_EQ(badBool->Wait(10s), 2);

  // A bootstrap password that fails validation is fatal.
  auto weak = Start({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=root", "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=short"},
                    {"--addr", "127.0.0.1:0", "--data", root_ + "/other"});
  EXPECT_EQ(weak->Wait(60s), 1);
  EXPECT_NE(weak->Stdout().find(R"("msg":"创建初始管理员失败","err":"密码长度需为 10-256 位")"), std::string::npos)
      << weak->Stdout();
  // A listen address that cannot be bound: a loopback port this test holds.
  dashboard_test::HeldPort held;
  ASSERT_TRUE(held.ok());
  auto noListen = Start({}, {"--addr", held.addr(), "--data", root_ + "/third"});
  EXPECT_EQ(noListen->Wait(60s), 1) << noListen->Stdout() << noListen->Stderr();
  EXPECT_NE(noListen->Stdout().find(R"("msg":"云服务退出")"), std::string::npos) << noListen->Stdout();
}

// Started from a shell with the usual soft limit of 1024 descriptors, one
// client holding thousands of idle connections locks nobody out: the
// program raises its limit and closes the longest-idle connection to make
// room once it reaches its cap.
TEST_F(CloudStartupTest, IdleConnectionsOfOneClientLockNobodyOut) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr int kHeld = 4200;  // beyond the connection cap
  if (own.rlim_max < 2 * kHeld) GTEST_SKIP() << "hard descriptor limit too low: " << own.rlim_max;
  rlimit shell = own;
  shell.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &shell), 0);
  auto c = Start({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=root", "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=correct horse battery"});
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(c->WaitForStdout("云服务已启动", 60s)) << c->Stdout() << c->Stderr();
  const int port = Port(c->Stdout());
  ASSERT_GT(port, 0);

  std::vector<std::unique_ptr<testhttp::Conn>> idle;
  for (int i = 0; i < kHeld; ++i) {
    idle.push_back(std::make_unique<testhttp::Conn>(static_cast<uint16_t>(port)));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) {
    auto h = testhttp::Do(static_cast<uint16_t>(port), "GET", "/healthz");
    EXPECT_EQ(h.status, 200) << i;
  }
  auto login = testhttp::Do(static_cast<uint16_t>(port), "POST", "/api/v1/auth/login",
                            R"({"username":"root","password":"correct horse battery"})");
  EXPECT_EQ(login.status, 200) << login.body;
  idle.clear();
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0);
  EXPECT_EQ(c->Stdout().find("Too many open files"), std::string::npos);
}

// A forgotten administrator password is recovered on the host: a changed
// bootstrap password is not silently taken for one, --reset-password prints
// a one-time code (never into the log) and exits.
TEST_F(CloudStartupTest, ResetPasswordOnTheHostAndTheIgnoredBootstrapPassword) {
  auto first = Start({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=root", "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=correct horse battery"});
  ASSERT_TRUE(first->WaitForStdout("云服务已启动", 60s)) << first->Stdout();
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(15s), 0);

  auto changed = Start({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=root", "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=a forgotten one"});
  ASSERT_TRUE(changed->WaitForStdout("云服务已启动", 60s)) << changed->Stdout();
  EXPECT_NE(changed->Stdout().find(
                R"("level":"WARN","msg":"已有云账号，ZELVIX_CLOUD_BOOTSTRAP_USERNAME/PASSWORD 未生效；)"
                R"(忘记管理员密码时请运行 cloud --data 数据目录 --reset-password 用户名","username":"root")"),
            std::string::npos)
      << changed->Stdout();
  changed->Signal(SIGTERM);
  ASSERT_EQ(changed->Wait(15s), 0);

  auto unknown = Start({}, {"--data", root_ + "/cloud-data", "--reset-password", "nobody"});
  EXPECT_EQ(unknown->Wait(60s), 1);
  EXPECT_NE(unknown->Stdout().find(R"("msg":"签发密码重置码失败","err":"账号不存在")"), std::string::npos)
      << unknown->Stdout();

  auto reset = Start({}, {"--data", root_ + "/cloud-data", "--reset-password", "ROOT"});
  ASSERT_EQ(reset->Wait(60s), 0) << reset->Stdout() << reset->Stderr();
  std::smatch m;
  std::string out = reset->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("密码重置码: ([A-Za-z0-9_-]{32})\n"))) << out;
  const std::string code = m[1];
  // The log line names the user, not the code.
  EXPECT_NE(out.find(R"("msg":"已签发密码重置码","username":"root")"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"" + code), std::string::npos);

  auto c = Start();
  ASSERT_TRUE(c->WaitForStdout("云服务已启动", 60s)) << c->Stdout();
  int port = Port(c->Stdout());
  auto used = testhttp::Do(port, "POST", "/api/v1/auth/password-reset",
                           R"({"code":")" + code + R"(","password":"recovered at last"})");
  EXPECT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(
      testhttp::Do(port, "POST", "/api/v1/auth/login", R"({"username":"root","password":"recovered at last"})").status,
      200);
  EXPECT_EQ(testhttp::Do(port, "POST", "/api/v1/auth/password-reset",
                         R"({"code":")" + code + R"(","password":"once more please"})")
                .status,
            400);
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0);
}

// --metrics-addr serves the Prometheus text format on a listener of its
// own, read here by the Prometheus project's own parser (Debian's
// python3-prometheus-client); without the option nothing listens for it.
TEST_F(CloudStartupTest, MetricsOnTheirOwnListenerReadByThePrometheusParser) {
  auto plain = Start();
  ASSERT_TRUE(plain->WaitForStdout("云服务已启动", 60s)) << plain->Stdout();
  EXPECT_EQ(plain->Stdout().find("指标服务已启动"), std::string::npos);
  // (there the console's page answers every other path)
  EXPECT_EQ(testhttp::Do(static_cast<uint16_t>(Port(plain->Stdout())), "GET", "/metrics").body.find("zelvix_cloud_"),
            std::string::npos);
  plain->Signal(SIGTERM);
  ASSERT_EQ(plain->Wait(15s), 0);

  auto c = Start({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=root", "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=correct horse battery"},
                 {"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data", "--metrics-addr", "127.0.0.1:0"});
  ASSERT_TRUE(c->WaitForStdout("云服务已启动", 60s)) << c->Stdout();
  std::smatch m;
  std::string out = c->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"re("msg":"指标服务已启动","addr":"127\.0\.0\.1:([0-9]+)")re")))
      << out;
  const auto metricsPort = static_cast<uint16_t>(std::stoi(m[1]));
  const auto port = static_cast<uint16_t>(Port(out));
  EXPECT_EQ(
      testhttp::Do(port, "POST", "/api/v1/auth/login", R"({"username":"root","password":"wrong password"})").status,
      401);
  auto login =
      testhttp::Do(port, "POST", "/api/v1/auth/login", R"({"username":"root","password":"correct horse battery"})");
  ASSERT_EQ(login.status, 200);
  auto token = nlohmann::json::parse(login.body)["data"]["token"].get<std::string>();
  EXPECT_EQ(testhttp::Do(port, "GET", "/api/v1/devices/ctrl-none/relay/api/devices", "",
                         "Authorization: Bearer " + token + "\r\n")
                .status,
            404);

  auto metrics = testhttp::Do(metricsPort, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(testhttp::Do(metricsPort, "GET", "/api/v1/session").status, 404);  // only the metrics there
  const std::string file = root_ + "/metrics.txt";
  {
    std::ofstream f(file);
    f << metrics.body;
  }
  // Every family with its type and its samples, as the parser read them.
  Child parser("/usr/bin/python3",
               {"-c",
                "import sys\n"
                "from prometheus_client.parser import text_string_to_metric_families\n"
                "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                "    for s in f.samples:\n"
                "        print(f.type, s.name, ','.join(k + '=' + v for k, v in sorted(s.labels.items())), s.value)\n",
                file},
               dashboard_test::HermeticEnv());
  ASSERT_EQ(parser.Wait(30s), 0) << parser.Stderr();
  const std::string parsed = parser.Stdout();
  for (const char* want :
       {"gauge zelvix_cloud_controllers_connected  0.0\n", "gauge zelvix_cloud_browsers_connected  0.0\n",
        "counter zelvix_cloud_relays_total status=404 1.0\n",
        "histogram zelvix_cloud_relay_duration_seconds_bucket le=+Inf 1.0\n",
        "histogram zelvix_cloud_relay_duration_seconds_count  1.0\n",
        "counter zelvix_cloud_sign_ins_total result=failure 1.0\n",
        "counter zelvix_cloud_sign_ins_total result=success 1.0\n", "counter zelvix_cloud_store_errors_total  0.0\n"}) {
    EXPECT_NE(parsed.find(want), std::string::npos) << want << parsed;
  }
  // The access log has a line for each of those requests, with the route.
  EXPECT_NE(c->Stdout().find(
                R"("msg":"HTTP 请求","method":"GET","route":"/api/v1/devices/{deviceID}/relay/","status":"404")"),
            std::string::npos)
      << c->Stdout();
  EXPECT_EQ(c->Stdout().find(token), std::string::npos);
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0);
}

// With --database the program keeps its data on a PostgreSQL server and logs
// only the server and the database name, never the URL with its password.
TEST_F(CloudStartupTest, PostgresDatabaseWithoutTheURLInTheLog) {
  cloudtest::PgServer pg;
  auto err = pg.Start();
  ASSERT_OK(err) << "PostgreSQL test server: " << err.Text();
  ASSERT_OK(pg.CreateDatabase("cloud"));
  // The test server trusts loopback, so the password is carried but unused.
  std::string url = "postgresql://postgres:hunter2-secret@127.0.0.1:" + std::to_string(pg.Port()) + "/cloud";
  auto c = Start({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=root", "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=correct horse battery"},
                 {"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data", "--database", url});
  ASSERT_TRUE(c->WaitForStdout("云服务已启动", 60s)) << c->Stdout() << c->Stderr();
  int port = Port(c->Stdout());
  ASSERT_GT(port, 0);
  std::string loggedAs = "\"database\":\"127.0.0.1:" + std::to_string(pg.Port()) + "/cloud\"";
  EXPECT_NE(c->Stdout().find(loggedAs), std::string::npos) << c->Stdout();
  auto login =
      testhttp::Do(port, "POST", "/api/v1/auth/login", R"({"username":"root","password":"correct horse battery"})");
  EXPECT_EQ(login.status, 200) << login.body;
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait(15s), 0);
  EXPECT_EQ(c->Stdout().find("hunter2"), std::string::npos);
  // Nothing was written into the data directory.
  EXPECT_FALSE(fs::exists(root_ + "/cloud-data/cloud.db"));

  // The account is in the database: a second start finds it.
  auto again = Start({}, {"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data", "--database", url});
  ASSERT_TRUE(again->WaitForStdout("云服务已启动", 60s)) << again->Stdout();
  EXPECT_EQ(again->Stdout().find("云服务尚无账号"), std::string::npos) << again->Stdout();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(15s), 0);

  // A server that is not there, and a malformed URL: fatal, password unshown.
  for (std::string bad : {"postgresql://postgres:hunter2-secret@127.0.0.1:1/cloud",
                          "postgresql://postgres:hunter2-secret%zz@127.0.0.1/cloud"}) {
    auto failed = Start({}, {"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data", "--database", bad});
    EXPECT_EQ(failed->Wait(60s), 1) << bad;
    EXPECT_NE(failed->Stdout().find("初始化云服务数据失败"), std::string::npos) << failed->Stdout();
    EXPECT_EQ(failed->Stdout().find("hunter2"), std::string::npos) << failed->Stdout();
    EXPECT_EQ(failed->Stderr().find("hunter2"), std::string::npos) << failed->Stderr();
  }
}

// With --nats the program joins the other nodes; the log names the NATS
// server without the credentials of its URL, and a server that cannot be
// reached at start is fatal.
TEST_F(CloudStartupTest, NatsClusterNodeWithoutCredentialsInTheLog) {
  cloudtest::NatsServer nats;
  auto err = nats.Start();
  ASSERT_OK(err);
  std::string url = "nats://zelvix:hunter2-secret@127.0.0.1:" + std::to_string(nats.Port());
  auto c = Start({}, {"--addr", "127.0.0.1:0", "--data", root_ + "/cloud-data", "--nats", url});
  ASSERT_TRUE(c->WaitForStdout("云服务已启动", 60s)) << c->Stdout() << c->Stderr();
  std::string joined = R"("msg":"以集群节点运行","nats":"127.0.0.1:)" + std::to_string(nats.Port()) + "\"";
  EXPECT_NE(c->Stdout().find(joined), std::string::npos) << c->Stdout();
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0);
  EXPECT_EQ(c->Stdout().find("hunter2"), std::string::npos) << c->Stdout();

  auto failed = Start(
      {}, {"--addr", "127.0.0.1:0", "--data", root_ + "/other", "--nats", "nats://zelvix:hunter2-secret@127.0.0.1:1"});
  EXPECT_EQ(failed->Wait(60s), 1);
  EXPECT_NE(failed->Stdout().find(R"("msg":"连接 NATS 失败")"), std::string::npos) << failed->Stdout();
  EXPECT_EQ(failed->Stdout().find("hunter2"), std::string::npos) << failed->Stdout();
  EXPECT_EQ(failed->Stderr().find("hunter2"), std::string::npos) << failed->Stderr();
}

}  // namespace
