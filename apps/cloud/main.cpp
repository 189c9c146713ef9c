// The cloud service: accounts, enrolment and sharing of controllers, the
// controllers' WebSocket link, the relay of API requests and the browser
// event stream. Start-up is strictly ordered; any failure before serving
// ends the program with status 1.
#include <sys/resource.h>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "cloud/broker.h"
#include "cloud/jsonlog.h"
#include "cloud/server.h"
#include "cloud/store.h"
#include "httpserver/server.h"
#include "options.h"
#include "web/embedded.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Limits of the HTTP server. Every connection and running handler costs a
// descriptor or a thread, so none of them may grow without bound: one
// client holding connections, or sending requests that wait, must leave
// room for everybody else. Controllers' links and browsers' event streams
// leave these counts once they become WebSockets.
constexpr int kMaxConnections = 4096;
constexpr int kMaxConnectionsPerSource = 64;
constexpr int kMaxHandlers = 256;  // a relay holds its handler up to 30 s
constexpr int kMaxQueuedRequests = 256;
constexpr auto kMaxQueueWait = std::chrono::seconds(5);
// Descriptors kept for everything but client connections: the store, the
// log, the cluster link, controllers' and browsers' WebSockets.
constexpr rlim_t kReservedDescriptors = 1024;

// Raises the soft limit of open descriptors to the hard one (a shell's
// default soft limit of 1024 would end accepting long before any other
// limit is reached) and returns the limit now in force.
rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

// The connection cap for a descriptor limit: at most half the descriptors
// go to client connections, the rest stay for WebSockets and the process.
int connectionCap(rlim_t descriptors) {
  if (descriptors == RLIM_INFINITY) return kMaxConnections;
  rlim_t room = descriptors > 2 * kReservedDescriptors ? descriptors / 2 : descriptors / 4;
  return static_cast<int>(std::max<rlim_t>(16, std::min<rlim_t>(kMaxConnections, room)));
}

int fatal(const base::LoggerPtr& log, const char* msg, const base::Error& err) {
  log->Error(msg, {{"err", err}});
  return 1;
}

int run(int argc, char** argv) {
  // Signals are taken by sigtimedwait below; block them before any thread
  // starts so no other thread receives them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto parsed = cloudapp::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.kind != cloudapp::ParseOutcome::Kind::kOK) {
    std::fputs(parsed.diagnostics.c_str(), stderr);
    return parsed.kind == cloudapp::ParseOutcome::Kind::kHelp ? 0 : 2;
  }
  const auto& opts = parsed.options;
  auto log = cloud::NewJSONLogger(opts.debug ? base::Level::kDebug : base::Level::kInfo);
  base::SetDefaultLogger(log);
  const rlim_t descriptors = raiseDescriptorLimit();

  base::Result<cloud::StorePtr> opened = base::Error::New("no store");
  if (!base::TrimSpace(opts.database).empty()) {
    // Only host and database name are logged: the URL may carry a password.
    log->Info("使用 PostgreSQL 数据库", {{"database", cloud::DatabaseLogName(opts.database)}});
    opened = cloud::OpenPostgresStore(opts.database);
  } else {
    std::string dbPath = opts.data;
    if (!dbPath.empty() && dbPath.back() != '/') dbPath += '/';
    dbPath += "cloud.db";
    opened = cloud::OpenStore(dbPath);
  }
  if (!opened.ok()) return fatal(log, "初始化云服务数据失败", opened.error());
  cloud::StorePtr store = *opened;

  if (!base::TrimSpace(opts.resetPassword).empty()) {
    // Whoever can run the service on its host may recover any account: the
    // code goes to standard output only, never into the log.
    auto code = store->CreatePasswordReset(nullptr, opts.resetPassword);
    if (!code.ok()) return fatal(log, "签发密码重置码失败", code.error());
    log->Info("已签发密码重置码", {{"username", cloud::NormalizeUsername(opts.resetPassword)}});
    std::printf(
        "密码重置码: %s\n有效期至 %s，仅可使用一次；在云控制台登录页选择“使用重置码”设置新密码，"
        "或 POST /api/v1/auth/password-reset {\"code\":...,\"password\":...}\n",
        code->code.c_str(), cloud::FormatTime(code->expiresAt).c_str());
    std::fflush(stdout);
    store->Close().Ignore();
    return 0;
  }

  std::string bootUser(base::TrimSpace(env(cloudapp::kEnvBootstrapUsername)));
  std::string bootPassword = env(cloudapp::kEnvBootstrapPassword);
  if (!bootUser.empty() || !bootPassword.empty()) {
    auto created = store->EnsureBootstrapAdmin(bootUser, bootUser, bootPassword);
    if (!created.ok()) return fatal(log, "创建初始管理员失败", created.error());
    if (*created) {
      log->Info("初始管理员已创建", {{"username", cloud::NormalizeUsername(bootUser)}});
    } else {
      // Only ever used for the very first account: a changed password here
      // does nothing, which must not look like it worked.
      log->Warn(
          "已有云账号，ZELVIX_CLOUD_BOOTSTRAP_USERNAME/PASSWORD 未生效；忘记管理员密码时请运行 "
          "cloud --data 数据目录 --reset-password 用户名",
          {{"username", cloud::NormalizeUsername(bootUser)}});
    }
  }
  auto any = store->HasAccounts();
  if (!any.ok()) return fatal(log, "检查云账号失败", any.error());
  if (!*any) log->Warn("云服务尚无账号；请通过 ZELVIX_CLOUD_BOOTSTRAP_USERNAME/PASSWORD 创建初始管理员");

  // The same web console as the controller's: it finds out at run time
  // that it was served by the cloud.
  auto web = EmbeddedWebFS().Sub("dist");
  if (!web.ok()) return fatal(log, "加载内嵌前端失败", web.error());

  std::unique_ptr<cloud::NatsLink> cluster;
  if (!base::TrimSpace(opts.nats).empty()) {
    // Credentials in the URL stay out of the log.
    log->Info("以集群节点运行", {{"nats", cloud::NatsLogName(opts.nats)}});
    auto linked = cloud::NatsLink::Connect(opts.nats, "zelvix-cloud", log);
    if (!linked.ok()) return fatal(log, "连接 NATS 失败", linked.error());
    cluster = std::move(*linked);
  }
  auto broker = cloud::Broker::New(log, std::move(cluster));
  cloud::Server api({store, broker, log, opts.allowedOrigins, nullptr, cloud::kRelayLimit, std::move(*web)});

  auto listener = httpserver::Listen(opts.addr);
  if (!listener.ok()) return fatal(log, "云服务退出", listener.error());
  // The metrics have a listener of their own (off unless asked for), so
  // the public address never serves them.
  std::shared_ptr<httpserver::Listener> metricsListener;
  if (!base::TrimSpace(opts.metricsAddr).empty()) {
    auto ml = httpserver::Listen(std::string(base::TrimSpace(opts.metricsAddr)));
    if (!ml.ok()) return fatal(log, "指标服务监听失败", ml.error());
    metricsListener = *ml;
  }
  httpserver::ServerOptions so;
  so.handler = api.Handler();
  so.readHeaderTimeout = std::chrono::seconds(5);
  so.readTimeout = std::chrono::seconds(35);
  so.writeTimeout = std::chrono::seconds(35);
  so.idleTimeout = std::chrono::seconds(90);
  // Relay bodies are refused above 1 MiB by the handler with its own
  // answer; anything far beyond is cut off before it is buffered.
  so.maxBodyBytes = 2 << 20;
  so.maxConnections = connectionCap(descriptors);
  so.maxConnectionsPerSource = kMaxConnectionsPerSource;
  so.maxHandlers = kMaxHandlers;
  so.maxQueuedRequests = kMaxQueuedRequests;
  so.maxQueueWait = kMaxQueueWait;
  so.log = log;
  auto server = std::make_unique<httpserver::Server>(std::move(so));
  auto served = std::async(std::launch::async, [&] { return server->Serve(*listener); });
  std::unique_ptr<httpserver::Server> metricsServer;
  std::future<base::Error> metricsServed;
  if (metricsListener) {
    httpserver::ServerOptions mo;
    mo.handler = api.MetricsHandler();
    mo.readHeaderTimeout = std::chrono::seconds(5);
    mo.readTimeout = std::chrono::seconds(10);
    mo.writeTimeout = std::chrono::seconds(10);
    mo.idleTimeout = std::chrono::seconds(90);
    mo.maxConnections = 64;
    mo.log = log;
    metricsServer = std::make_unique<httpserver::Server>(std::move(mo));
    metricsServed = std::async(std::launch::async, [&] { return metricsServer->Serve(metricsListener); });
    log->Info("指标服务已启动", {{"addr", metricsListener->Addr()}});
  }
  log->Info("ZelvixBot 云服务已启动", {{"addr", (*listener)->Addr()}, {"version", cloud::kVersion}});

  int status = 0;
  for (;;) {
    timespec tick{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      if (auto err = server->Shutdown(ctx); !err.ok()) log->Warn("云服务关闭超时", {{"err", err}});
      cancel();
      served.wait_for(std::chrono::seconds(2));
      break;
    }
    if (served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto err = served.get();
      if (!err.ok() && !base::Is(err, httpserver::ErrServerClosed)) {
        log->Error("云服务退出", {{"err", err}});
        status = 1;
      }
      break;
    }
  }
  // The controllers' connections still run on the server's executor:
  // the broker ends them (and says so to the other nodes) before the
  // server goes.
  broker->Close();
  if (metricsServer) {
    metricsServer->Close();
    metricsServed.wait_for(std::chrono::seconds(2));
    metricsServer.reset();
  }
  server->Close();
  server.reset();
  store->Close().Ignore();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
