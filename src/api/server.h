// The controller's HTTP API: the route table, CORS, the response envelope
// and the embedded web application.
//
// One Server is created at start-up; its Handler() serves the HTTP listener
// and, unchanged, requests relayed by the cloud link. The Server is shared by
// every request: everything set by NewServer from its options is read-only
// afterwards. The event hub and the motion arbiter are built by start-up and
// handed in, so that the dance engine and the devices can reach them without
// going through the API.
//
// Routes come in groups, each registered next to its handlers:
//   controller and access  /api/controller/..., /api/models   server.cpp, remote_access.cpp
//   devices                /api/devices (list, refresh, reinit, configuration, reads)
//                                                             device_handlers.cpp
//   motion                 /api/devices/{iface}/joints, speed, torque, enable, disable,
//                          clear-errors, home, POST state, can-commands; /api/stop
//                                                             motion_handlers.cpp
//   gestures and dances    /api/gestures, /api/devices/{iface}/gestures/...
//                                                             gesture_handlers.cpp
//                          /api/dances                        dance_handlers.cpp
// and GET /ws (the event hub) with the web application in server.cpp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <atomic>
#include <mutex>

#include "api/estop.h"
#include "api/hub.h"
#include "api/wire.h"
#include "base/embedded_fs.h"
#include "base/error.h"
#include "base/log.h"
#include "canlog/canlog.h"
#include "dance/dance.h"
#include "device/device.h"
#include "gesture/gesture.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "model/registry.h"
#include "motion/motion.h"
#include "remote/access.h"

namespace api {

// Raised by the motion arbitration as this text, ": " and the interface name.
extern const base::Error& ErrDeviceNotFound;  // "设备不存在或未识别"

// The motion arbitration's view of the dance engine, under the names the
// API has always used.
using DanceEngine = motion::DanceEngine;
using DanceEnginePtr = motion::DanceEnginePtr;
// Start-up: arbiter->SetDanceEngine(api::AdaptDanceEngine(std::move(engine))).
inline DanceEnginePtr AdaptDanceEngine(std::shared_ptr<dance::Engine> engine) {
  return motion::AdaptDanceEngine(std::move(engine));
}

class Server;
using ServerPtr = std::shared_ptr<Server>;

// What NewServer builds a server from. Fill it with designated initialisers;
// every member but events and motion may stay unset.
struct ServerOptions {
  // The model descriptors behind /api/models (none when null).
  model::RegistryPtr registry{};
  // The device manager behind the /api/devices routes; null: there are no
  // devices and refresh/reinit fail with 503.
  device::ManagerPtr devices{};
  // Required. The event hub: GET /ws, in-process subscriptions, and every
  // event the API raises. Start-up builds it and hands the same hub to
  // whatever else produces events.
  std::shared_ptr<hub> events{};
  // Required. Who may move a hand: every motion route goes through it, and
  // it holds the latched stop. Built over the same device manager as
  // devices (null there too for a server without one), with the wait a
  // motion request allows a hand busy with another transition.
  motion::ArbiterPtr motion{};
  // The web application tree (the "dist" directory's contents); without it,
  // unmatched requests get the router's 404/405.
  std::optional<base::EmbeddedFS> web{};
  // null: the process default logger.
  base::LoggerPtr log{};

  // The controller identity (pairing, client tokens). With one the access
  // gate is installed: callers outside the local network must pair and
  // present their token. Without one every caller passes, the pairing
  // routes answer 501 and no principal is attached.
  std::shared_ptr<remote::Access> access{};
  // The origins allowed for cross-origin use besides the controller's own
  // (each trimmed; empty entries ignored).
  std::vector<std::string> allowedOrigins{};
  // Whether the listener serves TLS.
  bool secure = false;
  // The program version shown by /api/controller/info.
  std::string version = "dev";
  // The certificate's SHA-256 fingerprint (64 lower-case hex digits); empty
  // without TLS.
  std::string fingerprint{};

  // Set, turns on the Host check: a request whose Host header names
  // anything but an IP literal, "localhost", a name under ".local", the
  // machine's host name or one of these names (trimmed, any letter case;
  // empty entries ignored) is answered 403 before anything else runs. A
  // browser page from another site can reach the controller by pointing its
  // own name at the controller's address (DNS rebinding); the name it then
  // sends in Host is what gives it away.
  std::optional<std::vector<std::string>> allowedHosts{};

  // The gesture and dance stores behind /api/gestures and /api/dances;
  // without them those routes list nothing and find nothing, and saves fail
  // with 503.
  gesture::StorePtr gestures{};
  dance::StorePtr dances{};
};

// The server over opts; aborts when opts.events or opts.motion is missing.
ServerPtr NewServer(ServerOptions opts);

// The dance engine's status callback: each status record, in its JSON form,
// becomes a "dance-status" event.
using DanceStatusCallback = std::function<void(const nlohmann::ordered_json& status)>;

// The controller's cloud link as its console sees it: its state, and
// forgetting the enrolment. Set once the link's supervisor exists.
struct CloudLinkHooks {
  // {"enrolled", "cloudUrl" (when enrolled), "connected"}
  std::function<nlohmann::ordered_json()> status;
  std::function<base::Error()> unlink;
};

// The event that names the cloud user driving a hand: {"iface", "user"}; the
// user is the one a relayed request carries (cloudprotocol::kCloudUserValue).
inline constexpr const char* kEventCloudDriver = "cloud-driver";

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The complete handler: CORS, then the access gate (with an identity), then
  // the route table. Each call builds a fresh table; the handler keeps the
  // Server alive.
  httpserver::Handler Handler();

  // The cross-origin test of the CORS layer (and of WebSocket upgrades).
  bool originAllowed(std::string_view origin, const httpserver::Request& r) const;

  const std::string& version() const { return version_; }
  bool secure() const { return secure_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::set<std::string, std::less<>>& allowedOrigins() const { return allowedOrigins_; }
  // Whether the Host check lets hostHeader through (always, without
  // ServerOptions::allowedHosts).
  bool hostAllowed(std::string_view hostHeader) const;
  const base::LoggerPtr& log() const { return log_; }
  // The controller identity; nullptr without remote access.
  const std::shared_ptr<remote::Access>& access() const { return access_; }
  const device::ManagerPtr& devices() const { return mgr_; }

  // The cloud link behind GET and DELETE /api/controller/cloud.
  void SetCloudLink(CloudLinkHooks hooks);

  // Events (hub.h). An in-process subscription with room for capacity
  // events (at least 1).
  events::EventSubscription SubscribeEvents(size_t capacity);
  // A CAN log sink that broadcasts each entry as a "canlog" event.
  canlog::Sink LogSink();
  // Whether a "canlog" event would reach anybody now (a WebSocket client or
  // a subscriber); the device manager asks it before building an entry.
  canlog::Listening LogListening();
  // The dance engine's status callback ("dance-status" events).
  DanceStatusCallback DanceEventBroadcaster();
  // Broadcasts the manager's current device list as a "devices" event.
  void BroadcastDevices();
  // Closes every open /ws connection (orderly ends of tests and
  // benchmarks; the server keeps accepting new ones).
  void CloseEventStreams();
  // Open /ws connections right now.
  size_t EventClientCount() const;

  // Attaches the dance engine to the arbiter (arbiter()->SetDanceEngine).
  // Without one the dance play, stop and params routes answer 503 and the
  // status route reports "stopped".
  void SetDanceEngine(DanceEnginePtr engine);
  // Stops every gesture playback and any dance, waiting until they have
  // ended: a playback holds its device's lease, so shutdown calls this
  // before closing the device manager.
  void StopAllMotion();
  // ServerOptions::motion.
  const motion::ArbiterPtr& arbiter() const { return motion_; }

 private:
  friend ServerPtr NewServer(ServerOptions);
  Server() = default;

  // The route table (server.cpp) is made of route groups, each registering
  // its own routes next to its handlers; registerRoutes adds GET /ws, the
  // answer for unmatched /api/ paths and the web application.
  using Method = void (Server::*)(httpserver::ResponseWriter&, httpserver::Request&);
  void route(httpserver::ServeMux& mux, std::string_view pattern, Method fn);
  void registerRoutes(httpserver::ServeMux& mux);

  // Controller and access (server.cpp; pairing, paired clients, the
  // caller's session and the shared lease in remote_access.cpp):
  // /api/controller/..., /api/models.
  void registerControllerRoutes(httpserver::ServeMux& mux);
  void handleControllerInfo(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerPair(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerClients(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerRevoke(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerSession(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleLegacySharedLease(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerPairingCode(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCloudLink(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCloudUnlink(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleModels(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleModel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void spaHandler(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Devices (device_handlers.cpp): the list, refresh and reinit, manual
  // configuration, and the reads that do not move a hand.
  void registerDeviceRoutes(httpserver::ServeMux& mux);
  void handleDevices(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRefresh(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleReinit(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleConfigureDevice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleResetDeviceConfiguration(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleState(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleTactile(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleInfo(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSettings(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleEvents(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Motion (motion_handlers.cpp): every command that moves a hand or
  // changes its force or limits, and the latched stop (engage, release,
  // status).
  void registerMotionRoutes(httpserver::ServeMux& mux);
  void handleSetJoints(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetSpeed(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetTorque(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleEnable(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDisable(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleClearErrors(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleHome(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleWriteState(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCANCommand(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleStop(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleReleaseStop(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleStopStatus(httpserver::ResponseWriter& w, httpserver::Request& r);

  using DriverOp = std::function<base::Error(driver::HandDriver&)>;
  // Leases the device's driver; answers 404 and gives an empty lease when
  // the device is missing or has no driver.
  device::Lease driverFor(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Refresh and reinit: one at a time, bounded to 11 s.
  void deviceConnection(httpserver::ResponseWriter& w, httpserver::Request& r,
                        base::Error (device::Manager::*op)(const base::ContextPtr&));
  // Broadcasts the device list and answers 200 with it.
  void writeDevicesChanged(httpserver::ResponseWriter& w);
  std::vector<device::Device> listDevices() const;

  // The motion arbitration (motion::Arbiter) admits every driver command
  // that is not a plain read and decides what stops before it runs.
  base::Error runDeviceCommand(httpserver::Request& r, motion::Operation op, const DriverOp& command);
  DanceEnginePtr danceEngine() const { return motion_->DanceEngine(); }

  // Gestures and dances: the stores and playback of gestures
  // (gesture_handlers.cpp) and of dances (dance_handlers.cpp).
  void registerGestureRoutes(httpserver::ServeMux& mux);
  void handleListGestures(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleGetGesture(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSaveGesture(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteGesture(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handlePlayGesture(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleStopGesture(httpserver::ResponseWriter& w, httpserver::Request& r);
  void registerDanceRoutes(httpserver::ServeMux& mux);
  void handleListDances(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleGetDance(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSaveDance(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteDance(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handlePlayDance(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleStopDance(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateDanceParams(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDanceStatus(httpserver::ResponseWriter& w, httpserver::Request& r);

  model::RegistryPtr reg_;
  base::LoggerPtr log_;
  std::optional<base::EmbeddedFS> static_;
  std::shared_ptr<httpserver::SinglePageApp> spa_;
  std::shared_ptr<remote::Access> access_;
  mutable std::mutex cloudLinkMu_;
  CloudLinkHooks cloudLink_;  // guarded by cloudLinkMu_
  bool secure_ = false;
  std::string version_ = "dev";
  std::string fingerprint_;
  std::set<std::string, std::less<>> allowedOrigins_;
  bool checkHost_ = false;
  // Lower case, without a trailing dot; the machine's host name included.
  std::set<std::string, std::less<>> allowedHosts_;
  device::ManagerPtr mgr_;
  std::shared_ptr<hub> hub_;

  // Lock order: deviceConnectionBusy_ (a try-lock held by a background task,
  // hence a flag rather than a mutex) before the arbitration's locks; a
  // device's operation lock (leases) is taken inside both.
  std::atomic<bool> deviceConnectionBusy_{false};
  motion::ArbiterPtr motion_;

  gesture::StorePtr gestures_;
  dance::StorePtr dances_;

  // Serialized forms of the descriptors (they never change): each model's
  // JSON text, and the whole list's, built once in NewServer.
  std::map<std::string, std::string, std::less<>> modelJSON_;
  std::string modelsJSON_;
};

// Wraps next with the cross-origin rules (origin check, allow headers,
// preflight answers).
httpserver::Handler withCORS(std::shared_ptr<const Server> s, httpserver::Handler next);

// Host name helpers of the origin test, exposed for tests.
bool isLoopbackHost(std::string_view host);
// The Host check of ServerOptions::allowedHosts: hostHeader (with or without a port)
// names an IP literal, "localhost", a name under ".local" or one of names
// (lower case, no trailing dot). An empty header passes: only a client that
// names a host can be misled about which host it talks to.
bool hostAllowed(std::string_view hostHeader, const std::set<std::string, std::less<>>& names);
std::string requestHost(std::string_view hostHeader);

}  // namespace api
