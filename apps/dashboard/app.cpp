#include "dashboard/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "api/hub.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/queue.h"
#include "caninit/caninit.h"
#include "cloudclient/client.h"
#include "config/descriptors.h"
#include "dance/dance.h"
#include "dance/engine.h"
#include "dashboard/ble_runtime.h"
#include "dashboard/data_bootstrap.h"
#include "dashboard/options.h"
#include "dashboard/remote_runtime.h"
#include "dashboard/signals.h"
#include "dashboard/tls.h"
#include "device/device.h"
#include "device/simulate.h"
#include "discovery/advertise.h"
#include "gesture/gesture.h"
#include "httpserver/server.h"
#include "motion/motion.h"
#include "remote/access.h"
#include "web/embedded.h"

namespace dashboard {

namespace {

using namespace std::chrono_literals;

// Limits of the controller's HTTP server: a slow or silent client gives up
// its connection and its handler thread within these.
constexpr auto kReadHeaderTimeout = 5s;
constexpr auto kReadTimeout = 30s;   // a whole request, at most 1 MiB of body
constexpr auto kWriteTimeout = 30s;  // one answer
constexpr auto kIdleTimeout = 90s;   // a kept-alive connection between requests
constexpr int kMaxHandlers = 64;     // longest handlers wait ~11 s on hardware
constexpr int kMaxQueuedRequests = 64;
constexpr auto kMaxQueueWait = 5s;
constexpr int kMaxConnections = 512;
// One LAN address: a browser opens a handful; whoever holds more only
// closes its own oldest waiting connection to open another.
constexpr int kMaxConnectionsPerSource = 32;
constexpr auto kShutdownLimit = 5s;

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Ends the process without running destructors, for the paths that must not
// wait on anything still running (handlers of a failed or timed-out server).
[[noreturn]] void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A file of the data directory: the --data value and the name joined with
// the path separator ("controller.json" alone when --data is empty).
// Cleaned like a Go path join, so "./data" gives "data/gestures".
std::string DataFile(const std::string& dataDir, std::string_view name) {
  return (std::filesystem::path(dataDir) / std::filesystem::path(name)).lexically_normal().string();
}

// Whether a bound listener address ("127.0.0.1:7081", "[::1]:7081") is a
// loopback address: then nobody else can reach the service, and announcing
// it on the network would only advertise something nobody can use.
bool LoopbackOnly(std::string_view boundAddr) {
  size_t colon = boundAddr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? boundAddr : boundAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// What the serving task reports; an empty error means serving ended without
// one.
struct ServeOutcome {
  base::Error err;
};

}  // namespace

int Main(int argc, char** argv) {
  // 1. Command line.
  const Options defaults = DefaultOptions(ProcessEnv(), defaultServiceName());
  ParseOutcome parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), defaults);
  if (parsed.kind != ParseOutcome::Kind::kOK) {
    WriteStderr(parsed.diagnostics);
    return parsed.ExitStatus();
  }
  const Options& opt = parsed.options;

  // 2-3. TLS options: both files or neither, and a readable certificate.
  auto tlsCheck = CheckTLSOptions(opt.tlsCert, opt.tlsKey);
  if (!tlsCheck.ok()) {
    WriteStderr(tlsCheck.error().Text() + "\n");
    return 2;
  }
  const TLSSettings tls = *tlsCheck;

  // Named SocketCAN interfaces: a name no interface can have is a malformed
  // command line; one that does not exist shows up when the devices are
  // initialised.
  auto canInterfaces = caninit::ParseInterfaceNames(opt.can);
  if (!canInterfaces.ok()) {
    WriteStderr("--can 无效: " + canInterfaces.error().Text() + "\n");
    return 2;
  }

  // 4. Logging.
  auto log = std::make_shared<base::Logger>(opt.debug ? base::Level::kDebug : base::Level::kInfo);
  base::SetDefaultLogger(log);
  auto fatal = [&](std::string_view msg, const base::Error& err) {
    log->Error(msg, {{"err", err}});
    return 1;
  };

  // 5. Model catalogue.
  auto registry = config::LoadRegistry();
  if (!registry.ok()) return fatal("加载型号描述失败", registry.error());
  log->Info("型号描述已加载", {{"count", (*registry)->Size()}});

  // Simulated hands are checked against the catalogue before anything is
  // created: a typo is a malformed command line.
  std::vector<device::SimulatedHand> simulated;
  if (!opt.simulate.empty()) {
    auto hands = device::ParseSimulatedHands(**registry, opt.simulate);
    if (!hands.ok()) {
      WriteStderr("--simulate 无效: " + hands.error().Text() + "\n");
      return 2;
    }
    simulated = std::move(hands).value();
  }

  // 6. Data directory, seeded from the embedded presets when it is empty.
  auto seeded = initializeDataDir(opt.data);
  if (!seeded.ok()) return fatal("初始化运行时数据失败", seeded.error());
  log->Info(*seeded ? "内嵌预设已释放" : "运行时数据已存在，跳过内嵌预设释放", {{"dir", opt.data}});

  // 7. Controller identity. The data directory may not exist yet; the
  //    identity creates the directories it needs (0700: they hold token
  //    hashes).
  //    A new controller's id is derived from its key, so that nobody can
  //    enrol it at the cloud first; so is the id of one that never enrolled.
  auto idSource = [statePath = DataFile(opt.data, "cloud.json"), keyPath = DataFile(opt.data, "controller-key.pem")](
                      std::string_view stored) { return cloudclient::KeyIDFor(stored, statePath, keyPath); };
  auto opened = remote::Open(DataFile(opt.data, "controller.json"), opt.name, {.logger = log, .idSource = idSource});
  if (!opened.ok()) return fatal("初始化远程访问身份失败", opened.error());
  const std::shared_ptr<remote::Access> identity = std::move(opened).value();
  log->Info("局域网共享控制已启用", {{"controller", identity->Name()}});

  // 8-10. Gesture store with the built-in game and T3 system gestures.
  auto gestureStore = gesture::NewStore(DataFile(opt.data, "gestures"));
  if (!gestureStore.ok()) return fatal("初始化手势库失败", gestureStore.error());
  const gesture::StorePtr gestures = std::move(gestureStore).value();
  if (auto e = ensureEmbeddedGestureCoverage(*gestures, gameGestureNames()); !e.ok()) {
    return fatal("补齐游戏系统手势失败", e);
  }
  if (auto e = ensureEmbeddedGestureModelCoverage(*gestures, t3SystemGestureNames(), "T3"); !e.ok()) {
    return fatal("补齐 T3 系统手势失败", e);
  }

  // 11-13. Dance store with the T3 system and strict-timeline dances.
  auto danceStore = dance::NewStore(DataFile(opt.data, "dances"));
  if (!danceStore.ok()) return fatal("初始化手势舞库失败", danceStore.error());
  const dance::StorePtr dances = std::move(danceStore).value();
  if (auto e = ensureEmbeddedDanceModelCoverage(*dances, "T3"); !e.ok()) return fatal("补齐 T3 系统手势舞失败", e);
  if (auto e = ensureEmbeddedTimelineDances(*dances); !e.ok()) return fatal("补齐严格时间线手势舞失败", e);

  // 14. Device manager; closed as the last shutdown step.
  device::ManagerOptions managerOpts{
      .configurationPath = DataFile(opt.data, "device-overrides.json"),
      .slcanPorts = SplitList(opt.slcan),
      .miniCANFDLibrary = opt.minicanfdLib,
      .socketCANInterfaces = *canInterfaces,
  };
  if (!simulated.empty()) managerOpts.plugins.push_back(device::SimulatedHandsPlugin(simulated));
  const device::ManagerPtr devices = device::NewManager(*registry, log, std::move(managerOpts));

  // 15. Web application.
  auto web = EmbeddedWebFS().Sub("dist");
  if (!web.ok()) return fatal("加载内嵌前端失败", web.error());

  // 16. Event hub and motion arbitration, then the API server over them.
  //    The arbiter decides who may move a hand (every motion route, the
  //    dance engine and the latched stop go through it); the hub carries
  //    every event to the consoles and the cloud link.
  const std::shared_ptr<api::hub> eventHub = api::hub::New(log);
  const motion::ArbiterPtr arbiter = motion::Arbiter::New(devices, log);
  api::ServerPtr apiServer = api::NewServer({
      .registry = *registry,
      .devices = devices,
      .events = eventHub,
      .motion = arbiter,
      .web = *web,
      .log = log,
      .access = identity,
      .allowedOrigins = SplitList(opt.allowedOrigins),
      .secure = tls.enabled,
      .version = std::string(kVersion),
      .fingerprint = tls.fingerprint,
      .allowedHosts = SplitList(opt.allowedHosts),
      .gestures = gestures,
      .dances = dances,
  });

  // 17. Dance engine: drives the devices through the driver leases the
  //    motion arbiter gives it, reports its status as "dance-status"
  //    events, and uses the gesture "5" as the safety pose.
  {
    auto engine = dance::NewEngine(
        dances, arbiter->DanceDrivers(),
        [eventHub](const dance::Status& s) { eventHub->broadcast(api::kEventDanceStatus, nlohmann::ordered_json(s)); },
        {.safetyGestures = gestures});
    arbiter->SetDanceEngine(api::AdaptDanceEngine(std::move(engine)));
  }

  // 18. Every CAN frame the devices exchange reaches the event hub.
  devices->SetLogSink(apiServer->LogSink(), apiServer->LogListening());

  // 19. Listener.
  auto listener = httpserver::Listen(opt.addr);
  if (!listener.ok()) {
    log->Error("监听控制台端口失败", {{"addr", opt.addr}, {"err", listener.error()}});
    return 1;
  }

  // 20. HTTP server. Every read, write and wait of a connection is limited,
  //    and a body larger than the API accepts is refused while it is read.
  httpserver::ServerOptions serverOpts;
  serverOpts.handler = apiServer->Handler();
  serverOpts.readHeaderTimeout = kReadHeaderTimeout;
  serverOpts.readTimeout = kReadTimeout;
  serverOpts.writeTimeout = kWriteTimeout;
  serverOpts.idleTimeout = kIdleTimeout;
  serverOpts.maxBodyBytes = api::kMaxBodyBytes;
  serverOpts.maxHandlers = kMaxHandlers;
  serverOpts.maxQueuedRequests = kMaxQueuedRequests;
  serverOpts.maxQueueWait = kMaxQueueWait;
  serverOpts.maxConnections = kMaxConnections;
  serverOpts.maxConnectionsPerSource = kMaxConnectionsPerSource;
  // Local callers (a stop button on the machine, its own tools) always
  // get a connection.
  serverOpts.admitLocalBeyondCap = true;
  if (tls.enabled) serverOpts.tls = httpserver::TLSFiles{opt.tlsCert, opt.tlsKey};
  serverOpts.log = log;
  auto http = std::make_shared<httpserver::Server>(std::move(serverOpts));

  // 21. Shutdown context.
  ShutdownSignals signals;
  auto installed = signals.Install(base::Context::Background());
  if (!installed.ok()) return fatal("监听退出信号失败", installed.error());
  const base::ContextPtr shutdownCtx = *installed;

  // 22. Remote runtime: the cloud link and BLE provisioning. Its close is
  //    shutdown step 4.
  std::unique_ptr<remoteRuntime> remoteRT =
      startRemoteRuntime(shutdownCtx,
                         remoteRuntimeConfig{.DataDir = opt.data,
                                             .CloudURL = opt.cloudURL,
                                             .EnrollmentCode = opt.cloudEnrollmentCode,
                                             .BLEEnabled = opt.bleProvisioning,
                                             .BLEWindow = opt.bleWindow,
                                             .Access = identity,
                                             .Handler = apiServer->Handler(),
                                             .Server = apiServer,
                                             .Version = std::string(kVersion),
                                             .Log = log},
                         ProvisioningBLEStarter());

  // 23. mDNS announcement on the port actually bound. A failure leaves the
  //    controller reachable by address; it is not fatal.
  std::unique_ptr<discovery::Advertiser> advertiser;
  if (opt.advertise && LoopbackOnly((*listener)->Addr())) {
    log->Info("控制台仅监听本机回环地址，不进行 mDNS 广播", {{"addr", (*listener)->Addr()}});
  } else if (opt.advertise) {
    const int port = (*listener)->Port();
    auto adv =
        discovery::Advertise(identity->Name(), identity->ID(), port, "v1", kVersion, tls.enabled, tls.fingerprint);
    if (!adv.ok()) {
      log->Warn("mDNS 控制服务广播失败", {{"err", adv.error()}});
    } else {
      advertiser = std::move(adv).value();
      log->Info("mDNS 控制服务已广播", {{"service", discovery::kServiceType}, {"port", port}});
    }
  }

  // 24. Serving task. The one-slot queue never blocks it, even when nobody
  //    reads any more.
  auto served = std::make_shared<base::BoundedQueue<ServeOutcome>>(1);
  auto [serveDone, markServeDone] = base::WithCancel(base::Context::Background());
  std::thread serving([http, l = *listener, served, markServeDone = markServeDone] {
    served->Offer(ServeOutcome{http->Serve(l)});
    markServeDone();
  });

  // 25.
  log->Info("控制台已启动",
            {{"addr", (*listener)->Addr()}, {"scheme", tls.enabled ? "https" : "http"}, {"version", kVersion}});

  // 26. Device initialisation in the background: the API already serves,
  //    and a failure leaves the controller running (reinit retries it).
  auto [initDone, markInitDone] = base::WithCancel(base::Context::Background());
  std::thread initializing([devices, apiServer, log, shutdownCtx, markInitDone = markInitDone] {
    if (base::Error err = devices->Initialize(shutdownCtx); !err.ok()) {
      log->Warn("设备初始化失败(可稍后经 /api/devices/reinit 重试)", {{"err", err}});
    } else {
      log->Info("设备初始化完成", {{"count", devices->List().size()}});
    }
    apiServer->BroadcastDevices();
    markInitDone();
  });

  // 27. Wait for the serving task or a signal, whichever comes first.
  bool shutdownClean = true;
  auto first = served->Pop(shutdownCtx);
  if (first.ok()) {
    const base::Error& err = first->err;
    if (!err.ok() && !base::Is(err, httpserver::ErrServerClosed)) {
      log->Error("HTTP 服务退出", {{"err", err}});
      ExitNow(1);
    }
  } else {
    // Shutdown 1: graceful HTTP shutdown within the limit.
    auto [limitCtx, releaseLimit] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    if (base::Error err = http->Shutdown(limitCtx); !err.ok()) {
      log->Warn("控制台关闭超时", {{"err", err}});
      shutdownClean = false;
    }
    // Shutdown 2: release the limit's timer.
    releaseLimit();
  }

  // Shutdown 3. Withdraw the announcement, if one was made.
  discovery::Close(advertiser.get());

  // Shutdown 4. Close BLE, the cloud supervisor, then the event-hub
  //    subscription: relayed requests end before the devices close.
  remoteRT->Close();

  // Shutdown 5. From here a signal has its default effect again.
  signals.Stop();

  // Shutdown 6. Gestures and dances hold device leases, so they are stopped
  //    first; then a connection operation still running is cancelled (its
  //    devices are closed when it ends).
  apiServer->StopAllMotion();
  devices->Close();

  // Shutdown 7. Requests or an initialisation that outlived their limits
  //    are not waited for. The initialisation's wait ends with the signal,
  //    but its task may still be opening buses: returning from here while
  //    it runs would tear down the process under its threads.
  if (!shutdownClean || !serveDone->WaitFor(kShutdownLimit) || !initDone->WaitFor(kShutdownLimit) ||
      !devices->WaitConnectionEnded(kShutdownLimit)) {
    ExitNow(0);
  }
  serving.join();
  initializing.join();
  apiServer->CloseEventStreams();
  return 0;
}

}  // namespace dashboard
