#include "api/server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "api/remote_access.h"
#include "api/respond.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cloudprotocol/protocol.h"

namespace api {

void Server::SetDanceEngine(DanceEnginePtr engine) { motion_->SetDanceEngine(std::move(engine)); }

void Server::StopAllMotion() { motion_->StopAll(); }
namespace {

// Lower case without one trailing dot ("Hand.Local." names "hand.local").
std::string canonicalHostName(std::string_view name) {
  std::string out = base::ToLowerASCII(base::TrimSpace(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

bool hostAllowed(std::string_view hostHeader, const std::set<std::string, std::less<>>& names) {
  std::string_view header = base::TrimSpace(hostHeader);
  if (header.empty()) return true;
  std::string host = requestHost(header);
  if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // IPv6 zone
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return true;
  std::string name = canonicalHostName(host);
  if (name.empty()) return false;
  if (name == "localhost" || name.ends_with(".local")) return true;
  return names.count(name) > 0;
}

bool Server::hostAllowed(std::string_view hostHeader) const {
  return !checkHost_ || api::hostAllowed(hostHeader, allowedHosts_);
}

ServerPtr NewServer(ServerOptions opts) {
  if (!opts.events || !opts.motion) {
    std::fputs("api::NewServer: the event hub and the motion arbiter are required\n", stderr);
    std::abort();
  }
  auto s = std::shared_ptr<Server>(new Server());
  s->reg_ = std::move(opts.registry);
  s->mgr_ = std::move(opts.devices);
  s->hub_ = std::move(opts.events);
  s->motion_ = std::move(opts.motion);
  s->log_ = opts.log ? std::move(opts.log) : base::DefaultLogger();
  s->static_ = std::move(opts.web);
  if (s->static_) s->spa_ = std::make_shared<httpserver::SinglePageApp>(*s->static_);
  s->access_ = std::move(opts.access);
  s->secure_ = opts.secure;
  s->version_ = std::move(opts.version);
  s->fingerprint_ = std::move(opts.fingerprint);
  for (const auto& o : opts.allowedOrigins) {
    auto t = base::TrimSpace(o);
    if (!t.empty()) s->allowedOrigins_.emplace(t);
  }
  if (opts.allowedHosts) {
    s->checkHost_ = true;
    for (const auto& h : *opts.allowedHosts) {
      std::string name = canonicalHostName(h);
      if (!name.empty()) s->allowedHosts_.insert(std::move(name));
    }
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) {
      std::string name = canonicalHostName(buf);
      if (!name.empty()) s->allowedHosts_.insert(std::move(name));
    }
  }
  s->gestures_ = std::move(opts.gestures);
  s->dances_ = std::move(opts.dances);
  // Descriptors never change: serialize each answer once.
  if (s->reg_) {
    std::string list = "[";
    for (const auto& d : s->reg_->All()) {
      std::string one = jsonText(model::ToJSON(*d));
      if (list.size() > 1) list += ",";
      list += one;
      s->modelJSON_.emplace(d->model, envelopeText(one) + "\n");
    }
    list += "]";
    s->modelsJSON_ = envelopeText(list) + "\n";
  } else {
    s->modelsJSON_ = envelopeText("[]") + "\n";
  }
  return s;
}

httpserver::Handler Server::Handler() {
  auto mux = std::make_shared<httpserver::ServeMux>();
  registerRoutes(*mux);
  httpserver::Handler routes = [mux](httpserver::ResponseWriter& w, httpserver::Request& r) { mux->ServeHTTP(w, r); };
  // Order matters: a preflight or a foreign origin is answered before the
  // gate asks for a token, and no route runs before the gate has decided.
  // A cloud user's request that may move a hand is logged with the user,
  // and the consoles hear who drives which hand.
  routes = [self = shared_from_this(), next = std::move(routes)](httpserver::ResponseWriter& w,
                                                                 httpserver::Request& r) {
    auto it = r.values.find(cloudprotocol::kCloudUserValue);
    if (it != r.values.end() && r.method != "GET" && r.method != "HEAD") {
      const auto* user = std::any_cast<std::string>(&it->second);
      if (user && !user->empty()) {
        self->log_->Info("云端用户请求", {{"user", *user}, {"method", r.method}, {"path", r.path}});
        constexpr std::string_view kDevices = "/api/devices/";
        std::string_view path = r.path;
        if (path.substr(0, kDevices.size()) == kDevices) {
          std::string_view rest = path.substr(kDevices.size());
          size_t slash = rest.find('/');
          if (slash != std::string_view::npos && slash > 0) {
            self->hub_->broadcast(
                kEventCloudDriver,
                nlohmann::ordered_json{{"iface", std::string(rest.substr(0, slash))}, {"user", *user}});
          }
        }
      }
    }
    next(w, r);
  };
  if (access_) routes = withRemoteAccess(shared_from_this(), std::move(routes));
  routes = withCORS(shared_from_this(), std::move(routes));
  if (!checkHost_) return routes;
  // Outermost: a request for a foreign host name is refused before CORS can
  // echo its origin and before the gate trusts its address.
  return [self = shared_from_this(), next = std::move(routes)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!self->hostAllowed(r.host)) {
      writeErr(
          w, 403,
          "请求的主机名未获允许: " + base::Quote(r.host) + "（请用 IP 地址访问，或以 --allowed-hosts 添加该名称）");
      return;
    }
    next(w, r);
  };
}

void Server::route(httpserver::ServeMux& mux, std::string_view pattern, Method fn) {
  mux.HandleOrDie(pattern, [self = shared_from_this(), fn](httpserver::ResponseWriter& w, httpserver::Request& r) {
    ((*self).*fn)(w, r);
  });
}

// The route table: each group registers its own routes next to its
// handlers; the event stream, the answer for unmatched API paths and the
// catch-all web handler are the server's own, the web handler last.
void Server::registerRoutes(httpserver::ServeMux& mux) {
  registerControllerRoutes(mux);
  registerDeviceRoutes(mux);
  registerMotionRoutes(mux);
  registerGestureRoutes(mux);
  registerDanceRoutes(mux);
  route(mux, "GET /ws", &Server::handleEvents);
  // Below /api/ nothing falls through to the web application.
  mux.HandleOrDie(
      "/api/", httpserver::UnmatchedAPIHandler(mux, [](httpserver::ResponseWriter& w, int status,
                                                       const std::string& message) { writeErr(w, status, message); }));
  if (spa_) route(mux, "/", &Server::spaHandler);
}

// The controller itself and who may use it: its description, pairing and
// paired clients (remote_access.cpp), the cloud link, and the hand models
// it knows.
void Server::registerControllerRoutes(httpserver::ServeMux& mux) {
  route(mux, "GET /api/controller/info", &Server::handleControllerInfo);
  route(mux, "POST /api/controller/pair", &Server::handleControllerPair);
  route(mux, "GET /api/controller/clients", &Server::handleControllerClients);
  route(mux, "DELETE /api/controller/clients/{id}", &Server::handleControllerRevoke);
  route(mux, "GET /api/controller/session", &Server::handleControllerSession);
  route(mux, "GET /api/controller/lease", &Server::handleLegacySharedLease);
  route(mux, "POST /api/controller/lease", &Server::handleLegacySharedLease);
  route(mux, "DELETE /api/controller/lease", &Server::handleLegacySharedLease);
  route(mux, "GET /api/controller/pairing-code", &Server::handleControllerPairingCode);
  route(mux, "GET /api/controller/cloud", &Server::handleCloudLink);
  route(mux, "DELETE /api/controller/cloud", &Server::handleCloudUnlink);
  route(mux, "GET /api/models", &Server::handleModels);
  route(mux, "GET /api/models/{model}", &Server::handleModel);
}

void Server::handleControllerInfo(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The route is public, so no principal is attached: locality is decided
  // here from the connection's address, as the gate would. Without an
  // identity nobody has to pair and there are no paired clients.
  const bool authRequired = access_ && !isLocalAddress(remoteHost(r.remoteAddr));
  json info;
  if (access_) {
    if (std::string id = access_->ID(); !id.empty()) info["id"] = std::move(id);
    if (std::string name = access_->Name(); !name.empty()) info["name"] = std::move(name);
  }
  info["apiVersion"] = "v1";
  info["version"] = version_;
  info["os"] = "linux";
  info["secure"] = secure_;
  if (!fingerprint_.empty()) info["fingerprint"] = fingerprint_;
  info["authRequired"] = authRequired;
  info["pairingAvailable"] = authRequired;
  info["pairedClients"] = access_ ? access_->Clients().size() : 0;
  writeData(w, info);
}

void Server::SetCloudLink(CloudLinkHooks hooks) {
  std::lock_guard lk(cloudLinkMu_);
  cloudLink_ = std::move(hooks);
}

void Server::handleCloudLink(httpserver::ResponseWriter& w, httpserver::Request&) {
  CloudLinkHooks link;
  {
    std::lock_guard lk(cloudLinkMu_);
    link = cloudLink_;
  }
  writeData(w, link.status ? link.status() : json{{"enrolled", false}, {"connected", false}});
}

void Server::handleCloudUnlink(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Whoever is at the controller decides whether it answers to a cloud
  // account; a remote client paired to it does not.
  const requestPrincipal* p = principalFromRequest(r);
  if (access_ && (p == nullptr || !p->local)) {
    writeErr(w, 403, "仅限局域网访问");
    return;
  }
  CloudLinkHooks link;
  {
    std::lock_guard lk(cloudLinkMu_);
    link = cloudLink_;
  }
  if (link.unlink) {
    if (base::Error err = link.unlink(); !err.ok()) {
      log_->Warn("解除云端关联失败", {{"err", err}});
      writeErr(w, 500, "解除云端关联失败: " + err.Text());
      return;
    }
  }
  writeData(w, link.status ? link.status() : json{{"enrolled", false}, {"connected", false}});
}

void Server::handleModels(httpserver::ResponseWriter& w, httpserver::Request&) { writeJSONText(w, 200, modelsJSON_); }

void Server::handleModel(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto it = modelJSON_.find(r.PathValue("model"));
  if (it == modelJSON_.end()) {
    writeErr(w, 404, "型号不存在");
    return;
  }
  writeJSONText(w, 200, it->second);
}

void Server::spaHandler(httpserver::ResponseWriter& w, httpserver::Request& r) { spa_->ServeHTTP(w, r); }

bool isLoopbackHost(std::string_view text) {
  std::string_view h = base::TrimSpace(text);
  while (!h.empty() && (h.front() == '[')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ']')) h.remove_suffix(1);
  h = base::TrimSpace(h);
  if (base::ToLowerASCII(h) == "localhost") return true;
  if (h.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(h), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

std::string requestHost(std::string_view host) {
  // net.SplitHostPort, then the whole text without brackets when there is
  // no port.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view h = host.substr(0, colon);
    if (!h.empty() && h.front() == '[') {
      if (h.back() == ']' && h.find(']') == h.size() - 1) return std::string(h.substr(1, h.size() - 2));
    } else if (h.find(':') == std::string_view::npos && h.find('[') == std::string_view::npos &&
               h.find(']') == std::string_view::npos) {
      return std::string(h);
    }
  }
  std::string out;
  for (char c : host) {
    if (c != '[' && c != ']') out.push_back(c);
  }
  return out;
}

bool Server::originAllowed(std::string_view origin, const httpserver::Request& r) const {
  if (base::TrimSpace(origin).empty()) return true;
  if (allowedOrigins_.count(origin) > 0) return true;
  auto parsed = boost::urls::parse_uri_reference(origin);
  if (!parsed) return false;
  const auto& u = *parsed;
  std::string scheme = base::ToLowerASCII(u.scheme());
  std::string hostPort(u.encoded_host_and_port());
  if (base::EqualFoldASCII(hostPort, r.host) && (scheme == "http" || scheme == "https")) return true;
  std::string hostname(u.encoded_host());
  return isLoopbackHost(hostname) && isLoopbackHost(requestHost(r.host));
}

httpserver::Handler withCORS(std::shared_ptr<const Server> s, httpserver::Handler next) {
  return [s = std::move(s), next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto& h = w.Header();
    // Served over TLS, the browser is to keep to it (no downgrade to plain
    // HTTP by someone on the path).
    if (r.tls) h.Set("Strict-Transport-Security", "max-age=31536000");
    std::string origin = r.headers.Get("Origin");
    if (!origin.empty()) {
      if (!s->originAllowed(origin, r)) {
        writeErr(w, 403, "请求来源未获允许");
        return;
      }
      h.Set("Access-Control-Allow-Origin", origin);
      h.Add("Vary", "Origin");
    }
    h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Zelvix-Client, X-Zelvix-Client-Name");
    h.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

}  // namespace api
