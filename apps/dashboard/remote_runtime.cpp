#include "dashboard/remote_runtime.h"

#include <filesystem>

#include "base/format.h"

namespace dashboard {

namespace {

// Room in the hub queue of the cloud link: events that arrive while the
// link is down wait here (the oldest are kept) until the next connection.
constexpr size_t kCloudEventQueue = 1024;

}  // namespace

remoteRuntime::~remoteRuntime() { Close(); }

void remoteRuntime::Close() {
  if (closed_) return;
  closed_ = true;
  if (ble) ble->Close();
  if (cloud) cloud->Close();
  if (unsubscribe) unsubscribe();
}

std::unique_ptr<remoteRuntime> startRemoteRuntime(const base::ContextPtr& ctx, const remoteRuntimeConfig& cfg,
                                                  const bleStarter& startBLE) {
  auto rt = std::make_unique<remoteRuntime>();
  const base::LoggerPtr log = cfg.Log ? cfg.Log : base::DefaultLogger();

  // 1. The cloud link's hub subscription.
  events::EventSubscription sub = cfg.Server->SubscribeEvents(kCloudEventQueue);
  rt->unsubscribe = sub.unsubscribe;
  // CAN log entries only while the link is up: otherwise a controller that
  // nobody watches would build one for every frame on its buses.
  sub.wantCANLog(false);

  // 2. The supervisor, without an address or a code of its own.
  const std::string statePath = (std::filesystem::path(cfg.DataDir) / "cloud.json").lexically_normal().string();
  cloudclient::Config base;
  base.statePath = statePath;
  // Beside "controller.json": the key the cloud binds this controller's id to.
  base.keyPath = (std::filesystem::path(cfg.DataDir) / "controller-key.pem").lexically_normal().string();
  base.deviceID = cfg.Access->ID();
  base.deviceName = cfg.Access->Name();
  base.version = cfg.Version;
  base.handler = cfg.Handler;
  base.events = sub.queue;
  base.linked = sub.wantCANLog;
  base.log = log;
  rt->cloud = cloudclient::NewSupervisor(ctx, base);
  // The console's view of the link, and its way to forget the enrolment.
  std::weak_ptr<cloudclient::Supervisor> link = rt->cloud;
  api::CloudLinkHooks hooks;
  hooks.status = [link] {
    nlohmann::ordered_json out = {{"enrolled", false}, {"connected", false}};
    if (auto s = link.lock()) {
      auto st = s->Status();
      out["enrolled"] = st.enrolled;
      if (!st.cloudURL.empty()) out["cloudUrl"] = st.cloudURL;
      out["connected"] = st.connected;
    }
    return out;
  };
  hooks.unlink = [link]() -> base::Error {
    auto s = link.lock();
    return s ? s->Unlink() : cloudclient::ErrSupervisorClosed;
  };
  cfg.Server->SetCloudLink(std::move(hooks));

  // 3. Configure from the command line, or from an earlier enrolment.
  const std::string id = cfg.Access->ID();
  if (!base::TrimSpace(cfg.CloudURL).empty() || !base::TrimSpace(cfg.EnrollmentCode).empty() ||
      cloudclient::Configured(statePath, id)) {
    auto [limited, release] = base::WithTimeout(ctx, kCloudConfigureLimit);
    base::Error err = rt->cloud->Configure(limited, cfg.CloudURL, cfg.EnrollmentCode);
    release();
    if (!err.ok() && base::Is(err, cloudclient::ErrCloudUnreachable)) {
      log->Warn("云服务暂时无法访问，控制器将自动重试登记", {{"err", err}});
    } else if (!err.ok()) {
      log->Warn("云连接未启动，可通过 BLE 或启动参数重试", {{"err", err}});
    }
  }

  // 4. BLE provisioning, when enabled and built in.
  if (cfg.BLEEnabled && startBLE) {
    std::weak_ptr<cloudclient::Supervisor> sup = rt->cloud;
    bleCloudHooks hooks;
    hooks.cloudConfigured = [statePath, id] { return cloudclient::Configured(statePath, id); };
    hooks.configureCloud = [sup](const base::ContextPtr& c, const std::string& url, const std::string& code) {
      auto s = sup.lock();
      if (!s) return cloudclient::ErrSupervisorClosed;
      return s->Configure(c, url, code);
    };
    rt->ble = startBLE(ctx, cfg, hooks);
  }
  return rt;
}

}  // namespace dashboard
