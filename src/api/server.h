// The controller's HTTP API: the route table, CORS, the response envelope
// and the embedded web application.
//
// One Server is created at start-up; its Handler() serves the HTTP listener
// and, unchanged, requests relayed by the cloud link. The Server is shared by
// every request: everything set by NewServer and its options is read-only
// afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/embedded_fs.h"
#include "base/error.h"
#include "base/log.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "model/registry.h"
#include "remote/access.h"

namespace api {

// Raised by the motion arbitration as this text, ": " and the interface name.
extern const base::Error ErrDeviceNotFound;  // "设备不存在或未识别"

class Server;
using ServerPtr = std::shared_ptr<Server>;
using Option = std::function<void(Server&)>;

// Remote-access settings: the controller identity (pairing, client tokens),
// the origins allowed for cross-origin use (each trimmed; empty entries
// ignored), whether the listener serves TLS, the program version shown by
// /api/controller/info and the certificate's SHA-256 fingerprint (64
// lower-case hex digits, empty without TLS).
//
// With an identity the access gate is installed: callers outside the local
// network must pair and present their token. Without one (nullptr) every
// caller passes, the pairing routes answer 501 and no principal is attached.
Option WithRemoteAccess(std::shared_ptr<remote::Access> access, std::vector<std::string> allowedOrigins,
                        bool secure, std::string version, std::string fingerprint);

// web: the web application tree (the "dist" directory's contents); without
// it, unmatched requests get the router's 404/405. log: nullptr means the
// process default logger.
ServerPtr NewServer(model::RegistryPtr registry, std::optional<base::EmbeddedFS> web,
                    base::LoggerPtr log, std::vector<Option> opts = {});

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
  const base::LoggerPtr& log() const { return log_; }
  // The controller identity; nullptr without remote access.
  const std::shared_ptr<remote::Access>& access() const { return access_; }

 private:
  friend ServerPtr NewServer(model::RegistryPtr, std::optional<base::EmbeddedFS>, base::LoggerPtr,
                             std::vector<Option>);
  friend Option WithRemoteAccess(std::shared_ptr<remote::Access>, std::vector<std::string>, bool, std::string,
                                 std::string);
  Server() = default;

  void registerRoutes(httpserver::ServeMux& mux);
  void handleControllerInfo(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Pairing, paired clients, the caller's session and the shared lease
  // (remote_access.cpp).
  void handleControllerPair(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerClients(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerRevoke(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerSession(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleLegacySharedLease(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleControllerPairingCode(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleModels(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleModel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void spaHandler(httpserver::ResponseWriter& w, httpserver::Request& r);

  model::RegistryPtr reg_;
  base::LoggerPtr log_;
  std::optional<base::EmbeddedFS> static_;
  std::shared_ptr<httpserver::FileServer> files_;
  std::shared_ptr<remote::Access> access_;
  bool secure_ = false;
  std::string version_ = "dev";
  std::string fingerprint_;
  std::set<std::string, std::less<>> allowedOrigins_;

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
std::string requestHost(std::string_view hostHeader);

}  // namespace api
