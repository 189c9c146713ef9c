// The remote runtime of the controller: the cloud link supervisor with its
// event-hub subscription, and the seam where BLE provisioning plugs in.
//
// Started after the TCP listener and before serving; closed at shutdown
// after the HTTP server and before the device manager. Nothing in it is
// fatal: failures are logged and the controller runs without them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/context.h"
#include "base/log.h"
#include "cloudclient/client.h"
#include "httpserver/server.h"
#include "remote/access.h"

namespace dashboard {

struct remoteRuntimeConfig {
  std::string DataDir;
  std::string CloudURL;                   // --cloud-url
  std::string EnrollmentCode;             // --cloud-enrollment-code
  bool BLEEnabled = false;                // --ble-provisioning
  std::chrono::nanoseconds BLEWindow{0};  // --ble-window
  std::shared_ptr<remote::Access> Access;
  httpserver::Handler Handler;  // the API server's complete handler
  api::ServerPtr Server;
  std::string Version;
  base::LoggerPtr Log;
};

// A running BLE provisioning service.
class bleService {
 public:
  virtual ~bleService() = default;
  virtual void Close() = 0;
};

// What BLE provisioning gets from the cloud link: whether the state file
// is configured for this controller, and the supervisor's Configure.
struct bleCloudHooks {
  std::function<bool()> cloudConfigured;
  std::function<base::Error(const base::ContextPtr& ctx, const std::string& cloudURL, const std::string& code)>
      configureCloud;
};

// Creates the provisioning session and starts the BLE service (logging its
// own success or failure); nullptr when it did not start.
using bleStarter = std::function<std::unique_ptr<bleService>(
    const base::ContextPtr& ctx, const remoteRuntimeConfig& cfg, const bleCloudHooks& hooks)>;

class remoteRuntime {
 public:
  ~remoteRuntime();
  // BLE first, then the cloud supervisor, then the hub subscription. Once.
  void Close();

  std::shared_ptr<cloudclient::Supervisor> cloud;  // always present
  std::unique_ptr<bleService> ble;                 // or none
  std::function<void()> unsubscribe;

 private:
  bool closed_ = false;
};

// How long start-up gives the cloud link to enrol or link.
inline constexpr auto kCloudConfigureLimit = std::chrono::seconds(30);

// startBLE: the BLE half; empty while the program is built without it.
std::unique_ptr<remoteRuntime> startRemoteRuntime(const base::ContextPtr& ctx, const remoteRuntimeConfig& cfg,
                                                  const bleStarter& startBLE = nullptr);

}  // namespace dashboard
