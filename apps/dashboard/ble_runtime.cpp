#include "dashboard/ble_runtime.h"

#include <memory>
#include <utility>

#include "provisioning/ble.h"
#include "provisioning/session.h"

namespace dashboard {

namespace {

// The BLE service as the remote runtime holds it: closed once, at shutdown
// (before the cloud link), or earlier by its own window timer.
class provisioningService : public bleService {
 public:
  provisioningService(std::unique_ptr<provisioning::BLEService> svc, base::LoggerPtr log)
      : svc_(std::move(svc)), log_(std::move(log)) {}

  void Close() override {
    base::Error err = svc_->Close();
    if (!err.ok()) log_->Warn("关闭 BLE 配网服务失败", {{"err", err}});
  }

 private:
  std::unique_ptr<provisioning::BLEService> svc_;
  base::LoggerPtr log_;
};

}  // namespace

bleStarter ProvisioningBLEStarter() {
  return [](const base::ContextPtr& ctx, const remoteRuntimeConfig& cfg,
            const bleCloudHooks& hooks) -> std::unique_ptr<bleService> {
    const base::LoggerPtr log = cfg.Log ? cfg.Log : base::DefaultLogger();
    auto session = provisioning::NewSession(provisioning::SessionConfig{
        .ControllerID = cfg.Access->ID(),
        .Name = cfg.Access->Name(),
        .Version = cfg.Version,
        .CloudConfigured = hooks.cloudConfigured,
        .ConfigureCloud = hooks.configureCloud,
        .ConfigureWiFi = provisioning::ConfigureWiFi,
    });
    if (!session.ok()) {
      log->Warn("BLE 配网未启动", {{"err", session.error()}});
      return nullptr;
    }
    auto svc = provisioning::StartBLE(ctx, provisioning::BLEConfig{.Window = cfg.BLEWindow, .Log = log}, *session);
    if (!svc.ok()) {
      log->Warn("BLE 配网未启动", {{"err", svc.error()}});
      return nullptr;
    }
    return std::make_unique<provisioningService>(std::move(*svc), log);
  };
}

}  // namespace dashboard
