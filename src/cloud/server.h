// The cloud service's HTTP API: sign-in, invitations, enrolment and sharing
// of controllers, the controllers' own WebSocket, the browser event stream
// and the relay of API requests to a controller.
//
// Every answer except a successful relay or WebSocket upgrade is the
// envelope {"code":0|1,"message":...,"data":...}. The chain is: security
// headers, cross-origin handling, the router; account routes are wrapped in
// the account check (bearer token, or a "zelvix-cloud-token." entry of the
// WebSocket subprotocol offer for browsers, which cannot set headers there).
//
// Handlers run on the HTTP server's worker threads; the only state kept
// here is the login limiter (one lock). Persistent data is in the Store,
// live connections in the Broker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/embedded_fs.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "cloud/broker.h"
#include "cloud/metrics.h"
#include "cloud/store.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"

namespace cloud {

inline constexpr const char* kVersion = "v26.9.3";
inline constexpr const char* kEventSubprotocol = "zelvix-cloud-v1";
inline constexpr const char* kTokenProtocolPrefix = "zelvix-cloud-token.";
inline constexpr size_t kEventQueueSize = 512;
inline constexpr std::chrono::seconds kRelayLimit{30};
inline constexpr size_t kRelayBodyLimit = 1 << 20;

// Sign-in limits, per client address and per account. An attempt counts
// from the moment it starts (Begin), so attempts sent in parallel cannot
// all be evaluated before the first failure is known; Failure, Success or
// Cancel (for an attempt that was never evaluated: the store or the
// password hashing failed) ends it.
//
// Address: 5 failures within 15 min block it for 15 min, and at most 2 of
// its attempts are under way at once (the rest are refused at once rather
// than queued for the shared password hashing). Account, across every
// address: the first 10 failures are free; beyond them one attempt at a
// time, each after a back-off that doubles with every further failure
// (1 s, 2 s, ... up to 15 min), so guessing is slowed to a crawl while the
// owner, who needs one try, is never locked out for long. Failures of an
// account are forgotten 24 h after its last one. A success forgets the
// address's and the account's failures.
class AttemptLimiter {
 public:
  explicit AttemptLimiter(NowFunc now = nullptr);

  // Starts an attempt of the address (and, once the body is read, of the
  // account); false when it is refused (nothing to end then).
  bool BeginAddress(const std::string& address);
  bool BeginAccount(const std::string& account);
  void Failure(const std::string& address, const std::string& account);
  void Success(const std::string& address, const std::string& account);
  // Ends a started attempt without counting it; account "" when only the
  // address's attempt was begun.
  void Cancel(const std::string& address, const std::string& account);

  static constexpr int kLimit = 5;
  static constexpr int kMaxInFlight = 2;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::minutes kBlockFor{15};
  static constexpr int kAccountFree = 10;
  static constexpr std::chrono::seconds kAccountFirstBackoff{1};
  static constexpr std::chrono::minutes kAccountMaxBackoff{15};
  static constexpr std::chrono::hours kAccountMemory{24};

 private:
  struct attemptState {
    Time windowStart{};  // addresses: the window; accounts: the last failure
    int failures = 0;
    int inFlight = 0;
    Time blockedTill{};
  };
  void endLocked(std::map<std::string, attemptState>& m, const std::string& key) REQUIRES(mu_);
  void sweepLocked(Time now) REQUIRES(mu_);

  NowFunc now_;
  base::Mutex mu_;
  std::map<std::string, attemptState> addresses_ GUARDED_BY(mu_);
  std::map<std::string, attemptState> accounts_ GUARDED_BY(mu_);
  Time nextSweep_ GUARDED_BY(mu_){};
};

// What a member with the view role may have relayed: reads, and engaging
// the stop.
bool ViewerMayRelay(std::string_view method, std::string_view path);

struct ServerConfig {
  StorePtr store;
  std::shared_ptr<Broker> broker;
  base::LoggerPtr log;
  // The --allowed-origins text, comma-separated.
  std::string allowedOrigins;
  NowFunc now;  // the limiter's clock; empty: the system clock
  // How long a relayed request may wait for the controller's answer.
  std::chrono::nanoseconds relayLimit = kRelayLimit;
  // The web console's tree (the "dist" directory). With it, "/" serves the
  // console (client-side routes get its page) and a path below "/api/" that
  // no route takes gets an envelope 404 or 405 instead of the console.
  std::optional<base::EmbeddedFS> web;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // The complete handler (middleware and routes). Keeps a pointer to this.
  httpserver::Handler Handler();

  // The address a login is counted against: the peer, or behind a reverse
  // proxy on the same machine the right-most X-Forwarded-For entry (the one
  // that proxy added; whatever stands left of it came from the client).
  static std::string RequestIP(const httpserver::Request& r);
  bool OriginAllowed(std::string_view origin, const httpserver::Request& r) const;

  // The node's metrics in the Prometheus text format, and the handler of
  // the separate metrics listener (GET /metrics).
  std::string MetricsText() const;
  httpserver::Handler MetricsHandler() const;

 private:
  void serve(httpserver::ResponseWriter& w, httpserver::Request& r);
  void route(httpserver::ResponseWriter& w, httpserver::Request& r);
  httpserver::Handler requireAccount(httpserver::Handler next);

  void handleHealth(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleLogin(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRegister(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSession(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleLogout(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateAccountInvite(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleListDevices(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateEnrollment(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleEnrollDevice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleLinkDevice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeviceConnect(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateDeviceShare(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleClaimDeviceShare(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeviceEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRelay(httpserver::ResponseWriter& w, httpserver::Request& r);

  // ---- Account lifecycle (server.cpp, after the routes above) ----
  void registerAccountRoutes();
  void handleChangePassword(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleListSessions(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRevokeSession(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRevokeOtherSessions(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteAccount(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleResetPassword(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleListUsers(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetUserDisabled(httpserver::ResponseWriter& w, httpserver::Request& r, bool disabled);
  void handleCreatePasswordReset(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleListInvites(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRevokeInvite(httpserver::ResponseWriter& w, httpserver::Request& r);
  // One stream per browser for all of the account's controllers.
  void handleAccountEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Calls onEnd (on a broadcasting thread, never waiting) once the session
  // of sessionID ends, on any node; a watch id for the broker's UnwatchAll.
  uint64_t watchSessionEnd(const std::string& accountID, const std::string& sessionID, std::function<void()> onEnd);
  // Whether the request's session still lives: asked again once a stream
  // watches for its end, so that one ending meanwhile is not missed.
  bool sessionLive(const httpserver::Request& r);
  // Tells the account-wide streams of the controller's members that their
  // lists changed.
  void controllersChanged(const std::string& deviceID);
  // ---- end of account lifecycle ----
  // ---- Ownership, roles and the audit log ----
  void handleListMembers(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetMemberRole(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRemoveMember(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRenameDevice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleTransferDevice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRemoveDevice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleListAudit(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Appends to the audit log with the request's client address; a failure
  // is logged, never the caller's.
  void audit(const httpserver::Request& r, std::string action, std::string accountId = "", std::string username = "",
             std::string deviceId = "", std::string detail = "", int status = 0);
  // Notes a member's use of a controller, at most once a minute each.
  void touch(const Account& account, const std::string& deviceID);

  // The authenticated controller of a device request, or nullopt after
  // answering 401.
  std::optional<Device> authenticateDevice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void writeStoreError(httpserver::ResponseWriter& w, const base::Error& err);

  StorePtr store_;
  std::shared_ptr<Broker> broker_;
  base::LoggerPtr log_;
  std::set<std::string> allowedOrigins_;
  AttemptLimiter limiter_;
  std::chrono::nanoseconds relayLimit_;
  NowFunc now_;
  base::Mutex touchMu_;
  std::map<std::string, Time> touched_ GUARDED_BY(touchMu_);
  std::unique_ptr<httpserver::ServeMux> mux_;
  std::shared_ptr<httpserver::SinglePageApp> spa_;
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  std::atomic<int64_t> browsers_{0};  // browser event streams open now
};

}  // namespace cloud
