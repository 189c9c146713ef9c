#include "cloud/server.h"

#include <arpa/inet.h>

#include <deque>
#include <set>
#include <thread>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpserver/websocket.h"

namespace cloud {

using httpserver::HeaderHasToken;
using httpserver::ServeWebSocket;
using httpserver::WsCallbacks;
using httpserver::WsConn;
using httpserver::WsOptions;

namespace {

using json = nlohmann::ordered_json;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr const char* kAccountKey = "cloud.account";
constexpr const char* kStoreUnavailable = "云服务数据暂不可用，请稍后重试";

void writeEnvelope(ResponseWriter& w, int status, int code, std::string_view message, const json* data) {
  json env = json::object();
  env["code"] = code;
  if (!message.empty()) env["message"] = message;
  if (data) env["data"] = *data;
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string text = env.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  w.Write(text);
}

void writeOK(ResponseWriter& w, const json& data) { writeEnvelope(w, 200, 0, "", &data); }
void writeOKEmpty(ResponseWriter& w) { writeEnvelope(w, 200, 0, "", nullptr); }
void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeEnvelope(w, status, 1, message, nullptr);
}

// The request body as one JSON object of text members with only the
// allowed keys; the error text follows "请求体无效: ".
base::Result<std::map<std::string, std::string>> decodeBody(const Request& r,
                                                            std::initializer_list<std::string_view> keys) {
  auto fail = [](std::string_view why) { return base::Error::New("请求体无效: " + std::string(why)); };
  if (r.body.size() > kRelayBodyLimit) return fail("http: request body too large");
  if (base::TrimSpace(r.body).empty()) return fail("EOF");
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return fail("invalid character in JSON body");
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      return fail("json: unknown field " + base::Quote(it.key()));
    }
    if (it->is_null()) continue;
    if (!it->is_string()) {
      return fail("json: cannot unmarshal " + std::string(it->type_name()) + " into field " + it.key() +
                  " of type string");
    }
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

std::string field(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The controller's key and proof of an enrolment or link body (standard
// base64), empty when it sent none.
base::Result<DeviceProof> proofOf(const std::map<std::string, std::string>& body) {
  DeviceProof p;
  auto key = base::Base64Decode(field(body, "publicKey"));
  auto sig = base::Base64Decode(field(body, "proof"));
  if (!key.ok() || !sig.ok()) return base::Error::New("请求体无效: illegal base64 data");
  p.publicKey = std::move(*key);
  p.signature = std::move(*sig);
  return p;
}

const Account& accountOf(const Request& r) { return std::any_cast<const Account&>(r.values.at(kAccountKey)); }

std::string bearerToken(const Request& r) {
  std::string h = r.headers.Get("Authorization");
  if (h.size() > 7 && base::EqualFoldASCII(std::string_view(h).substr(0, 7), "Bearer ")) {
    return std::string(base::TrimSpace(std::string_view(h).substr(7)));
  }
  return "";
}

// The session token: the bearer token, else a "zelvix-cloud-token." entry
// of the WebSocket subprotocol offer.
std::string sessionToken(const Request& r) {
  std::string h = r.headers.Get("Authorization");
  if (h.size() > 7 && base::EqualFoldASCII(std::string_view(h).substr(0, 7), "Bearer ")) return bearerToken(r);
  for (const auto& v : r.headers.Values("Sec-WebSocket-Protocol")) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      auto entry = base::TrimSpace(rest.substr(0, comma));
      const std::string_view prefix = kTokenProtocolPrefix;
      if (entry.size() > prefix.size() && entry.substr(0, prefix.size()) == prefix) {
        return std::string(entry.substr(prefix.size()));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return "";
}

// Where a new session comes from, for the account's session list.
ClientInfo clientInfo(const Request& r) {
  std::string client = r.headers.Get("X-Zelvix-Client-Name");
  if (base::TrimSpace(client).empty()) client = r.headers.Get("User-Agent");
  return ClientInfo{Server::RequestIP(r), client};
}

// A sign-in's result as the metrics count it, from the status it got.
const char* signInResult(int status) {
  switch (status) {
    case 0:
    case 200:
      return "success";
    case 403:
      return "disabled";
    case 429:
      return "blocked";
    case 503:
      return "unavailable";
    default:
      return "failure";
  }
}

bool parseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isLoopback(std::string_view ip) {
  std::string s(ip);
  unsigned char b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, kLoop)) return true;
    // IPv4-mapped loopback (::ffff:127.x.x.x).
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(b, b + 12, kMapped) && b[12] == 127;
  }
  return false;
}

// The host of "ip:port" or "[v6]:port"; the whole text when it has no port.
std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace

bool ViewerMayRelay(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return true;
  // Anybody who can see the hands may stop them; releasing the stop is
  // driving again.
  return method == "POST" && path.substr(0, path.find('?')) == "/api/stop";
}

AttemptLimiter::AttemptLimiter(NowFunc now) : now_(now ? std::move(now) : [] { return SystemClock::now(); }) {}

bool AttemptLimiter::BeginAddress(const std::string& address) {
  base::MutexLock lk(mu_);
  Time now = now_();
  sweepLocked(now);
  auto& st = addresses_[address];
  // A block that has run out, or a window that has, starts a new count.
  const bool blockOver = st.blockedTill != Time{} && !(now < st.blockedTill);
  if (blockOver || (st.failures != 0 && st.blockedTill == Time{} && now - st.windowStart > kWindow)) {
    st.failures = 0;
    st.blockedTill = Time{};
  }
  if (now < st.blockedTill || st.inFlight >= kMaxInFlight || st.failures + st.inFlight >= kLimit) {
    if (st.failures == 0 && st.inFlight == 0) addresses_.erase(address);
    return false;
  }
  ++st.inFlight;
  return true;
}

bool AttemptLimiter::BeginAccount(const std::string& account) {
  base::MutexLock lk(mu_);
  Time now = now_();
  auto& st = accounts_[account];
  if (st.failures != 0 && now - st.windowStart > kAccountMemory) st = attemptState{Time{}, 0, st.inFlight, Time{}};
  // Beyond the free failures: one attempt at a time, after the back-off.
  const bool free = st.failures + st.inFlight < kAccountFree;
  if (!free && (st.inFlight != 0 || now < st.blockedTill)) return false;
  ++st.inFlight;
  return true;
}

void AttemptLimiter::Failure(const std::string& address, const std::string& account) {
  base::MutexLock lk(mu_);
  Time now = now_();
  {
    auto& st = addresses_[address];
    if (st.inFlight > 0) --st.inFlight;
    if (st.failures == 0 || now - st.windowStart > kWindow) {
      st.windowStart = now;
      st.failures = 0;
    }
    ++st.failures;
    if (st.failures >= kLimit) st.blockedTill = now + kBlockFor;
  }
  if (account.empty()) return;
  auto& st = accounts_[account];
  if (st.inFlight > 0) --st.inFlight;
  ++st.failures;
  st.windowStart = now;
  if (st.failures >= kAccountFree) {
    auto backoff = std::chrono::duration_cast<SystemClock::duration>(kAccountMaxBackoff);
    const int doublings = st.failures - kAccountFree;
    if (doublings < 20) {
      backoff =
          std::min(backoff, std::chrono::duration_cast<SystemClock::duration>(kAccountFirstBackoff * (1 << doublings)));
    }
    st.blockedTill = now + backoff;
  }
}

void AttemptLimiter::Success(const std::string& address, const std::string& account) {
  base::MutexLock lk(mu_);
  // Other attempts of the same address or account may still be under way.
  for (auto* m : {&addresses_, &accounts_}) {
    const std::string& key = m == &addresses_ ? address : account;
    auto it = m->find(key);
    if (it == m->end()) continue;
    auto& st = it->second;
    st = attemptState{Time{}, 0, std::max(0, st.inFlight - 1), Time{}};
    if (st.inFlight == 0) m->erase(it);
  }
}

void AttemptLimiter::Cancel(const std::string& address, const std::string& account) {
  base::MutexLock lk(mu_);
  endLocked(addresses_, address);
  if (!account.empty()) endLocked(accounts_, account);
}

void AttemptLimiter::endLocked(std::map<std::string, attemptState>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return;
  auto& st = it->second;
  if (st.inFlight > 0) --st.inFlight;
  if (st.inFlight == 0 && st.failures == 0) m.erase(it);
}

// Entries that no longer limit anything go, at most once a minute, so
// made-up user names and addresses do not pile up.
void AttemptLimiter::sweepLocked(Time now) {
  if (now < nextSweep_) return;
  nextSweep_ = now + std::chrono::minutes(1);
  std::erase_if(addresses_, [&](const auto& e) {
    const auto& st = e.second;
    return st.inFlight == 0 && !(now < st.blockedTill) && now - st.windowStart > kWindow;
  });
  std::erase_if(accounts_, [&](const auto& e) {
    const auto& st = e.second;
    return st.inFlight == 0 && !(now < st.blockedTill) && now - st.windowStart > kAccountMemory;
  });
}

Server::Server(ServerConfig config)
    : store_(std::move(config.store)),
      broker_(std::move(config.broker)),
      log_(config.log ? std::move(config.log) : base::DefaultLogger()),
      limiter_(config.now),
      relayLimit_(config.relayLimit),
      now_(config.now ? config.now : [] { return SystemClock::now(); }),
      mux_(std::make_unique<httpserver::ServeMux>()) {
  std::string_view rest = config.allowedOrigins;
  while (true) {
    size_t comma = rest.find(',');
    auto o = base::TrimSpace(rest.substr(0, comma));
    if (!o.empty()) allowedOrigins_.insert(std::string(o));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  auto& m = *mux_;
  m.HandleOrDie("GET /healthz", bind(&Server::handleHealth));
  m.HandleOrDie("POST /api/v1/auth/login", [this](ResponseWriter& w, Request& r) {
    handleLogin(w, r);
    metrics_->SignIn(signInResult(w.Status()));
  });
  m.HandleOrDie("POST /api/v1/auth/register", bind(&Server::handleRegister));
  m.HandleOrDie("GET /api/v1/session", requireAccount(bind(&Server::handleSession)));
  m.HandleOrDie("DELETE /api/v1/session", requireAccount(bind(&Server::handleLogout)));
  m.HandleOrDie("POST /api/v1/invites", requireAccount(bind(&Server::handleCreateAccountInvite)));
  m.HandleOrDie("GET /api/v1/devices", requireAccount(bind(&Server::handleListDevices)));
  m.HandleOrDie("POST /api/v1/device-enrollments", requireAccount(bind(&Server::handleCreateEnrollment)));
  m.HandleOrDie("POST /api/v1/device/enroll", bind(&Server::handleEnrollDevice));
  m.HandleOrDie("POST /api/v1/device/link", bind(&Server::handleLinkDevice));
  m.HandleOrDie("GET /api/v1/device/connect", bind(&Server::handleDeviceConnect));
  m.HandleOrDie("POST /api/v1/devices/{deviceID}/shares", requireAccount(bind(&Server::handleCreateDeviceShare)));
  m.HandleOrDie("POST /api/v1/device-links", requireAccount(bind(&Server::handleClaimDeviceShare)));
  m.HandleOrDie("GET /api/v1/devices/{deviceID}/events", requireAccount(bind(&Server::handleDeviceEvents)));
  m.HandleOrDie("/api/v1/devices/{deviceID}/relay/", requireAccount([this](ResponseWriter& w, Request& r) {
                  const auto start = std::chrono::steady_clock::now();
                  handleRelay(w, r);
                  metrics_->RelayDone(w.Status() ? w.Status() : 200, std::chrono::steady_clock::now() - start);
                }));
  registerAccountRoutes();
  // Ownership, roles and the audit log.
  m.HandleOrDie("GET /api/v1/devices/{deviceID}/members", requireAccount(bind(&Server::handleListMembers)));
  m.HandleOrDie("PUT /api/v1/devices/{deviceID}/members/{accountID}",
                requireAccount(bind(&Server::handleSetMemberRole)));
  m.HandleOrDie("DELETE /api/v1/devices/{deviceID}/members/{accountID}",
                requireAccount(bind(&Server::handleRemoveMember)));
  m.HandleOrDie("PUT /api/v1/devices/{deviceID}", requireAccount(bind(&Server::handleRenameDevice)));
  m.HandleOrDie("POST /api/v1/devices/{deviceID}/transfer", requireAccount(bind(&Server::handleTransferDevice)));
  m.HandleOrDie("DELETE /api/v1/devices/{deviceID}", requireAccount(bind(&Server::handleRemoveDevice)));
  m.HandleOrDie("GET /api/v1/audit", requireAccount(bind(&Server::handleListAudit)));
  if (config.web) {
    spa_ = std::make_shared<httpserver::SinglePageApp>(std::move(*config.web));
    m.HandleOrDie("/api/",
                  httpserver::UnmatchedAPIHandler(m, [](ResponseWriter& w, int status, const std::string& message) {
                    writeError(w, status, message);
                  }));
    m.HandleOrDie("/", [spa = spa_](ResponseWriter& w, Request& r) { spa->ServeHTTP(w, r); });
  }
}

httpserver::Handler Server::Handler() {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

bool Server::OriginAllowed(std::string_view origin, const Request& r) const {
  auto o = base::TrimSpace(origin);
  if (o.empty()) return true;
  if (allowedOrigins_.count(std::string(origin))) return true;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  auto rest = origin.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && base::EqualFoldASCII(authority, r.host);
}

std::string Server::RequestIP(const Request& r) {
  std::string ip = hostOf(r.remoteAddr);
  if (isLoopback(ip)) {
    // A proxy appends the address it saw to whatever the client sent, so
    // only the last entry of the last header is the proxy's own.
    auto values = r.headers.Values("X-Forwarded-For");
    if (!values.empty()) {
      std::string_view last = values.back();
      size_t comma = last.rfind(',');
      auto entry = base::TrimSpace(comma == std::string_view::npos ? last : last.substr(comma + 1));
      if (!entry.empty() && parseIP(entry)) return std::string(entry);
    }
  }
  return ip;
}

void Server::serve(ResponseWriter& w, Request& r) {
  const auto start = std::chrono::steady_clock::now();
  route(w, r);
  // One line per request: the route's pattern, never the path (it may
  // hold ids) nor anything of the headers or the body (tokens, codes).
  const int64_t status = w.Status() ? w.Status() : 200;
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  auto it = r.values.find(kAccountKey);
  if (it == r.values.end()) {
    log_->Info("HTTP 请求", {{"method", r.method}, {"route", r.pattern}, {"status", status}, {"duration", took}});
    return;
  }
  log_->Info("HTTP 请求", {{"method", r.method},
                           {"route", r.pattern},
                           {"status", status},
                           {"duration", took},
                           {"account", std::any_cast<const Account&>(it->second).id}});
}

void Server::route(ResponseWriter& w, Request& r) {
  auto& h = w.Header();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cache-Control", "no-store");
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) {
    if (!OriginAllowed(origin, r)) return writeError(w, 403, "请求来源未获允许");
    h.Set("Access-Control-Allow-Origin", origin);
    h.Add("Vary", "Origin");
  }
  h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Zelvix-Client, X-Zelvix-Client-Name");
  h.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  mux_->ServeHTTP(w, r);
}

httpserver::Handler Server::requireAccount(httpserver::Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto acct = store_->Authenticate(sessionToken(r));
    if (!acct.ok()) metrics_->StoreError();
    if (!acct.ok() || !acct->has_value()) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"ZelvixBot Cloud\"");
      return writeError(w, 401, "请先登录");
    }
    r.values[kAccountKey] = **acct;
    next(w, r);
  };
}

void Server::writeStoreError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrForbidden)) return writeError(w, 403, ErrForbidden.Text());
  if (base::Is(err, ErrDeviceNotFound)) return writeError(w, 404, ErrDeviceNotFound.Text());
  if (base::Is(err, ErrInvalidCode)) {
    // Name the kind of code that failed.
    for (const auto& specific : {ErrInvalidEnrollmentCode, ErrInvalidShareCode, ErrInvalidResetCode}) {
      if (base::Is(err, specific)) return writeError(w, 400, specific.Text());
    }
    return writeError(w, 400, ErrInvalidCode.Text());
  }
  if (base::Is(err, ErrHashBusy)) return writeError(w, 503, ErrHashBusy.Text());
  for (const auto& [e, status] :
       {std::pair{ErrWrongPassword, 403}, std::pair{ErrAccountDisabled, 403}, std::pair{ErrAccountNotFound, 404},
        std::pair{ErrSessionNotFound, 404}, std::pair{ErrInviteNotFound, 404}, std::pair{ErrLastAdmin, 409}}) {
    if (base::Is(err, e)) return writeError(w, status, e.Text());
  }
  if (base::Is(err, ErrDeviceKey)) return writeError(w, 403, ErrDeviceKey.Text());
  if (base::Is(err, ErrInvalidRole)) return writeError(w, 400, ErrInvalidRole.Text());
  if (base::Is(err, ErrOwnerMember)) return writeError(w, 400, ErrOwnerMember.Text());
  if (base::Is(err, ErrMemberNotFound)) return writeError(w, 404, ErrMemberNotFound.Text());
  metrics_->StoreError();
  log_->Error("云服务内部错误", {{"err", err}});
  writeError(w, 500, "云服务内部错误");
}

void Server::handleLogin(ResponseWriter& w, Request& r) {
  const std::string ip = RequestIP(r);
  if (!limiter_.BeginAddress(ip)) {
    audit(r, "locked-out");
    return writeError(w, 429, "登录尝试过多，请稍后重试");
  }
  auto body = decodeBody(r, {"username", "password"});
  if (!body.ok()) {
    limiter_.Failure(ip, "");
    return writeError(w, 401, "用户名或密码错误");
  }
  // Only a name that could be an account goes into the audit log or the
  // per-account limit: neither is a store for any text (a name no account
  // can have needs no protection).
  const std::string normalized = NormalizeUsername(field(*body, "username"));
  const std::string account = !ValidateUsername(normalized).ok() ? "" : normalized;
  const std::string& logged = account;
  if (!account.empty() && !limiter_.BeginAccount(account)) {
    limiter_.Cancel(ip, "");
    audit(r, "locked-out", "", logged);
    return writeError(w, 429, "登录尝试过多，请稍后重试");
  }
  auto s = store_->Login(field(*body, "username"), field(*body, "password"), clientInfo(r));
  if (s.ok()) {
    limiter_.Success(ip, account);
    audit(r, "login", s->account.id, s->account.username);
    return writeOK(w, json(*s));
  }
  if (base::Is(s.error(), ErrAccountDisabled)) {
    // Only after the right password: the account exists and is switched off.
    limiter_.Cancel(ip, account);
    return writeError(w, 403, ErrAccountDisabled.Text());
  }
  if (base::Is(s.error(), ErrBadCredentials)) {
    limiter_.Failure(ip, account);
    audit(r, "login-failed", "", logged);
    return writeError(w, 401, "用户名或密码错误");
  }
  // Nothing was learnt about the password: the attempt does not count.
  limiter_.Cancel(ip, account);
  if (base::Is(s.error(), ErrHashBusy)) return writeError(w, 503, ErrHashBusy.Text());
  metrics_->StoreError();
  log_->Error("登录失败：云服务数据不可用", {{"err", s.error()}});
  writeError(w, 503, kStoreUnavailable);
}

void Server::handleRegister(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"username", "displayName", "password", "inviteCode"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  auto s = store_->Register(field(*body, "username"), field(*body, "displayName"), field(*body, "password"),
                            field(*body, "inviteCode"), clientInfo(r));
  if (!s.ok()) {
    if (base::Is(s.error(), ErrUsernameTaken)) return writeError(w, 409, ErrUsernameTaken.Text());
    if (base::Is(s.error(), ErrHashBusy)) return writeError(w, 503, ErrHashBusy.Text());
    return writeError(w, 400, s.error().Text());
  }
  audit(r, "register", s->account.id, s->account.username);
  writeOK(w, json(*s));
}

// Healthy only while the store answers and takes writes: a node whose disk
// is full must leave the load balancer's rotation rather than turn every
// sign-in away.
void Server::handleHealth(ResponseWriter& w, Request&) {
  if (auto err = store_->Check(); !err.ok()) {
    metrics_->StoreError();
    log_->Error("云服务数据不可用", {{"err", err}});
    return writeError(w, 503, kStoreUnavailable);
  }
  writeOK(w, json{{"status", "ok"}});
}

void Server::handleSession(ResponseWriter& w, Request& r) { writeOK(w, json(accountOf(r))); }

void Server::handleLogout(ResponseWriter& w, Request& r) {
  // The token the account check accepted, whichever way it came.
  if (auto err = store_->Logout(sessionToken(r)); !err.ok()) {
    metrics_->StoreError();
    return writeError(w, 500, "退出登录失败");
  }
  broker_->SessionsEnded({accountOf(r).id, SessionIDOf(sessionToken(r)), ""});
  writeOKEmpty(w);
}

void Server::handleCreateAccountInvite(ResponseWriter& w, Request& r) {
  auto code = store_->CreateAccountInvite(std::chrono::hours(24), accountOf(r));
  if (!code.ok()) return writeStoreError(w, code.error());
  audit(r, "invite", accountOf(r).id, accountOf(r).username);
  writeOK(w, json(*code));
}

void Server::handleListDevices(ResponseWriter& w, Request& r) {
  auto list = store_->ListDevices(accountOf(r));
  if (!list.ok()) {
    metrics_->StoreError();
    return writeError(w, 500, "读取控制器列表失败");
  }
  json out = json::array();
  for (const auto& d : *list) {
    json v = d;
    v["online"] = broker_->Online(d.id);
    out.push_back(std::move(v));
  }
  writeOK(w, out);
}

void Server::handleCreateEnrollment(ResponseWriter& w, Request& r) {
  auto code = store_->CreateDeviceEnrollment(accountOf(r));
  if (!code.ok()) {
    metrics_->StoreError();
    return writeError(w, 500, "创建设备接入码失败");
  }
  writeOK(w, json(*code));
}

void Server::handleEnrollDevice(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"code", "id", "name", "os", "arch", "version", "publicKey", "proof"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  auto proof = proofOf(*body);
  if (!proof.ok()) return writeError(w, 400, proof.error().Text());
  auto cred = store_->EnrollDevice(field(*body, "code"), field(*body, "id"), field(*body, "name"), field(*body, "os"),
                                   field(*body, "arch"), field(*body, "version"), *proof);
  if (!cred.ok()) {
    // A controller id that exists already may only be re-enrolled by its
    // owner, and, once bound to a key, only by the controller holding it.
    if (base::Is(cred.error(), ErrForbidden)) return writeError(w, 403, ErrForbidden.Text());
    if (base::Is(cred.error(), ErrDeviceKey)) return writeError(w, 403, ErrDeviceKey.Text());
    return writeError(w, 400, cred.error().Text());
  }
  log_->Info("控制器已登记", {{"device", cred->device.id}, {"name", cred->device.name}});
  audit(r, "enrol", "", "", cred->device.id, cred->device.name);
  // A live connection still uses the old secret: end it so the controller
  // reconnects with the new one.
  broker_->Disconnect(cred->device.id);
  controllersChanged(cred->device.id);
  writeOK(w, json(*cred));
}

std::optional<Device> Server::authenticateDevice(ResponseWriter& w, Request& r) {
  std::string id(base::TrimSpace(r.headers.Get(cloudprotocol::kDeviceIDHeader)));
  const std::string secret = bearerToken(r);
  auto dev = store_->AuthenticateDevice(id, secret);
  if (!dev.ok() || !dev->has_value()) {
    // A controller removed while it was offline still holds its secret:
    // only that secret (not the id alone, which anybody may know) hears
    // that the removal was final, so that it stops coming back.
    auto removed = dev.ok() ? store_->DeviceRemoved(id, secret) : base::Result<bool>(false);
    if (removed.ok() && *removed) {
      w.Header().Set(std::string(cloudprotocol::kDeviceRemovedHeader), "1");
      writeError(w, cloudprotocol::kDeviceRemovedStatus, "控制器已从云端移除，需要重新登记");
      return std::nullopt;
    }
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"ZelvixBot Cloud Device\"");
    writeError(w, 401, "控制器身份验证失败");
    return std::nullopt;
  }
  return **dev;
}

void Server::handleLinkDevice(ResponseWriter& w, Request& r) {
  auto dev = authenticateDevice(w, r);
  if (!dev) return;
  auto body = decodeBody(r, {"code", "publicKey", "proof"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  auto proof = proofOf(*body);
  if (!proof.ok()) return writeError(w, 400, proof.error().Text());
  auto linked = store_->LinkDeviceEnrollment(field(*body, "code"), dev->id, *proof);
  if (!linked.ok()) return writeStoreError(w, linked.error());
  log_->Info("控制器已关联新账号", {{"device", dev->id}});
  audit(r, "link", "", "", dev->id);
  controllersChanged(dev->id);
  writeOK(w, json(*linked));
}

void Server::handleDeviceConnect(ResponseWriter& w, Request& r) {
  auto dev = authenticateDevice(w, r);
  if (!dev) return;
  if (!HeaderHasToken(r.headers, "Sec-WebSocket-Protocol", cloudprotocol::kSubprotocol)) {
    return writeError(w, 400, "控制器中继协议不兼容");
  }
  // Header values may hold any byte; what is stored, shown and logged is
  // UTF-8.
  auto header = [&](std::string_view key) { return base::ToValidUTF8(r.headers.Get(key)); };
  std::string name = header(cloudprotocol::kDeviceNameHeader);
  if (!store_
           ->UpdateDeviceMetadata(dev->id, name, header(cloudprotocol::kDeviceOSHeader),
                                  header(cloudprotocol::kDeviceArchHeader), header(cloudprotocol::kDeviceVersionHeader))
           .ok()) {
    metrics_->StoreError();
    return writeError(w, 500, "更新控制器信息失败");
  }
  auto trimmed = base::TrimSpace(name);
  if (!broker_->Attach(r, dev->id, trimmed.empty() ? dev->name : std::string(trimmed))) {
    writeError(w, 500, "云服务内部错误");
  }
}

void Server::handleCreateDeviceShare(ResponseWriter& w, Request& r) {
  // The body is optional: without one the share gives control.
  std::string role = kMemberControl;
  if (!base::TrimSpace(r.body).empty()) {
    auto body = decodeBody(r, {"role"});
    if (!body.ok()) return writeError(w, 400, body.error().Text());
    if (auto given = field(*body, "role"); !given.empty()) role = given;
  }
  const Account& acct = accountOf(r);
  std::string deviceID = r.PathValue("deviceID");
  auto code = store_->CreateDeviceShare(deviceID, acct, role);
  if (!code.ok()) return writeStoreError(w, code.error());
  audit(r, "share", acct.id, acct.username, deviceID, role);
  json out = *code;
  out["role"] = role;
  writeOK(w, out);
}

void Server::handleClaimDeviceShare(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"code"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  const Account& acct = accountOf(r);
  auto dev = store_->ClaimDeviceShare(field(*body, "code"), acct);
  if (!dev.ok()) return writeStoreError(w, dev.error());
  audit(r, "claim", acct.id, acct.username, dev->id, dev->role);
  broker_->AccountChanged(accountOf(r).id);
  json v = *dev;
  v["online"] = broker_->Online(dev->id);
  writeOK(w, v);
}

void Server::handleDeviceEvents(ResponseWriter& w, Request& r) {
  std::string deviceID = r.PathValue("deviceID");
  auto dev = store_->DeviceForAccount(accountOf(r).id, deviceID);
  if (!dev.ok()) return writeStoreError(w, dev.error());
  if (!dev->has_value()) return writeError(w, 404, ErrDeviceNotFound.Text());
  if (!OriginAllowed(r.headers.Get("Origin"), r)) return writeError(w, 403, "请求来源未获允许");

  // The subscription is made here, on the request's thread (in a cluster
  // it asks the other nodes whether the controller is online), and ended
  // when the connection ends; messages queued before the handshake is
  // done are sent right after it.
  struct state {
    Subscription sub;
    std::string accountId;
    std::string sessionId;
    uint64_t watch = 0;
    // Set when the session the stream was opened with ended.
    std::atomic<bool> ended{false};
    bool counted = false;  // the connection's executor only
    base::Mutex mu;
    std::weak_ptr<WsConn> conn GUARDED_BY(mu);
    void wake() {
      std::shared_ptr<WsConn> c;
      {
        base::MutexLock lk(mu);
        c = conn.lock();
      }
      if (c) c->Wake();
    }
  };
  auto st = std::make_shared<state>();
  st->accountId = accountOf(r).id;
  st->sessionId = SessionIDOf(sessionToken(r));
  std::weak_ptr<state> weakState = st;
  st->watch = watchSessionEnd(st->accountId, st->sessionId, [weakState] {
    if (auto s = weakState.lock()) {
      s->ended = true;
      s->wake();
    }
  });
  if (!sessionLive(r)) {
    broker_->UnwatchAll(st->watch);
    return writeError(w, 401, "请先登录");
  }
  st->sub = broker_->Subscribe(deviceID, kEventQueueSize, [weakState] {
    if (auto s = weakState.lock()) s->wake();
  });
  WsOptions opts;
  if (HeaderHasToken(r.headers, "Sec-WebSocket-Protocol", kEventSubprotocol)) opts.subprotocol = kEventSubprotocol;
  opts.deliverMessages = false;
  WsCallbacks cb;
  cb.onOpen = [this, st](const std::shared_ptr<WsConn>& conn) {
    {
      base::MutexLock lk(st->mu);
      st->conn = conn;
    }
    st->counted = true;
    ++browsers_;
    conn->Wake();
  };
  auto closeConn = [](const std::shared_ptr<state>& s) {
    std::shared_ptr<WsConn> c;
    {
      base::MutexLock lk(s->mu);
      c = s->conn.lock();
    }
    if (c) c->Close();
  };
  cb.next = [st, closeConn]() -> std::shared_ptr<const std::string> {
    if (st->ended) {
      closeConn(st);
      return nullptr;
    }
    for (;;) {
      auto m = st->sub.queue->TryPop();
      if (!m) return nullptr;
      const std::string& text = **m;
      if (text.compare(0, kAccessEndedPrefix.size(), kAccessEndedPrefix) != 0) return *m;
      // Access ended (for this account, or for everybody): the stream
      // ends; nobody's notice is passed on.
      auto j = nlohmann::json::parse(text, nullptr, false);
      std::string who = j.is_object() ? j["data"].value("accountId", "") : "";
      if (who == "*" || who == st->accountId) {
        closeConn(st);
        return nullptr;
      }
    }
  };
  cb.onClose = [this, st](const base::Error&) {
    broker_->UnwatchAll(st->watch);
    st->sub.unsubscribe();
    if (st->counted) --browsers_;
  };
  if (!ServeWebSocket(r, std::move(opts), std::move(cb))) {
    broker_->UnwatchAll(st->watch);
    st->sub.unsubscribe();
    writeError(w, 500, "云服务内部错误");
  }
}

void Server::handleRelay(ResponseWriter& w, Request& r) {
  std::string deviceID = r.PathValue("deviceID");
  const Account& acct = accountOf(r);
  auto dev = store_->DeviceForAccount(acct.id, deviceID);
  if (!dev.ok()) return writeStoreError(w, dev.error());
  if (!dev->has_value()) return writeError(w, 404, ErrDeviceNotFound.Text());

  // The remainder after ".../relay/", taken from the escaped path segment
  // by segment so an escaped "/" in the id cannot shift it, then decoded.
  std::string_view raw = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  size_t pos = 0;
  for (int seg = 0; seg < 6 && pos != std::string_view::npos; ++seg) {
    pos = raw.find('/', pos + (seg == 0 ? 0 : 1));
  }
  std::string rest;
  if (pos != std::string_view::npos) {
    std::string_view tail = raw.substr(pos + 1);
    if (!httpserver::PathUnescape(tail, rest)) rest.clear();
  }
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  std::string path = "/" + rest;
  if (!r.rawQuery.empty()) path += "?" + r.rawQuery;
  if (!cloudprotocol::RelayPathAllowed(path)) return writeError(w, 403, "该控制器接口不允许通过云端访问");
  // A body the server refused to read is not empty: it must not reach the
  // controller as one.
  if (!r.bodyErr.ok()) return writeError(w, 413, "请求体过大或无效");
  if (r.body.size() > kRelayBodyLimit) return writeError(w, 400, "请求体过大或无效");
  // Reads leave no trace in the audit log; everything that may move a hand,
  // change the controller or engage or release the stop does, refused or not.
  const bool reads = r.method == "GET" || r.method == "HEAD";
  std::string route = r.method + " " + path.substr(0, path.find('?'));
  auto audited = [&](int status) {
    if (!reads) {
      audit(r, "relay", acct.id, acct.username, deviceID, route, status);
    }
  };
  touch(acct, deviceID);
  if ((*dev)->role == kMemberView && !ViewerMayRelay(r.method, path)) {
    audited(403);
    return writeError(w, 403, "仅有查看权限，不能控制此控制器");
  }

  cloudprotocol::Message req;
  req.method = r.method;
  req.path = path;
  for (auto name : cloudprotocol::kRequestHeaders) {
    auto values = r.headers.Values(name);
    if (!values.empty()) req.headers[std::string(name)] = values;
  }
  // Who is driving, for the controller's console and log; set here only,
  // never taken from the user's request.
  req.headers[std::string(cloudprotocol::kCloudUserHeader)] = {acct.username};
  req.body = r.body;
  auto [ctx, cancel] = base::WithTimeout(r.ctx ? r.ctx : base::Context::Background(), relayLimit_);
  auto answer = broker_->Relay(ctx, deviceID, std::move(req));
  cancel();
  if (!answer.ok()) {
    const auto& err = answer.error();
    const int status = base::Is(err, ErrOffline)                  ? 503
                       : base::Is(err, base::ErrDeadlineExceeded) ? 504
                       : base::Is(err, ErrRequestTooLarge)        ? 413
                                                                  : 502;
    audited(status);
    return writeError(w, status, status == 503 ? ErrOffline.Text() : err.Text());
  }
  audited(answer->status);
  for (auto name : cloudprotocol::kResponseHeaders) {
    auto it = answer->headers.find(std::string(name));
    if (it == answer->headers.end()) continue;
    for (const auto& v : it->second) {
      if (!v.empty()) w.Header().Add(name, v);
    }
  }
  w.Header().Set(cloudprotocol::kRelayHeader, cloudprotocol::kRelayHeaderValue);
  w.WriteHeader(answer->status);
  w.Write(answer->body);
}

// ---- Account lifecycle ----

void Server::registerAccountRoutes() {
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return requireAccount([this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); });
  };
  auto& m = *mux_;
  m.HandleOrDie("PUT /api/v1/session/password", bind(&Server::handleChangePassword));
  m.HandleOrDie("GET /api/v1/sessions", bind(&Server::handleListSessions));
  m.HandleOrDie("DELETE /api/v1/sessions", bind(&Server::handleRevokeOtherSessions));
  m.HandleOrDie("DELETE /api/v1/sessions/{sessionID}", bind(&Server::handleRevokeSession));
  m.HandleOrDie("DELETE /api/v1/account", bind(&Server::handleDeleteAccount));
  m.HandleOrDie("POST /api/v1/auth/password-reset",
                [this](ResponseWriter& w, Request& r) { handleResetPassword(w, r); });
  m.HandleOrDie("GET /api/v1/users", bind(&Server::handleListUsers));
  m.HandleOrDie("POST /api/v1/users/{accountID}/disable",
                requireAccount([this](ResponseWriter& w, Request& r) { handleSetUserDisabled(w, r, true); }));
  m.HandleOrDie("POST /api/v1/users/{accountID}/enable",
                requireAccount([this](ResponseWriter& w, Request& r) { handleSetUserDisabled(w, r, false); }));
  m.HandleOrDie("POST /api/v1/users/{accountID}/password-reset", bind(&Server::handleCreatePasswordReset));
  m.HandleOrDie("GET /api/v1/invites", bind(&Server::handleListInvites));
  m.HandleOrDie("DELETE /api/v1/invites/{inviteID}", bind(&Server::handleRevokeInvite));
  m.HandleOrDie("GET /api/v1/events", bind(&Server::handleAccountEvents));
}

uint64_t Server::watchSessionEnd(const std::string& accountID, const std::string& sessionID,
                                 std::function<void()> onEnd) {
  return broker_->WatchAll(nullptr, nullptr, [accountID, sessionID, onEnd = std::move(onEnd)](const EndedSessions& e) {
    if (e.Covers(accountID, sessionID)) onEnd();
  });
}

bool Server::sessionLive(const Request& r) {
  auto acct = store_->Authenticate(sessionToken(r));
  if (!acct.ok()) metrics_->StoreError();
  return acct.ok() && acct->has_value();
}

void Server::controllersChanged(const std::string& deviceID) {
  auto members = store_->DeviceMembers(deviceID);
  if (!members.ok()) {
    metrics_->StoreError();
    log_->Warn("读取控制器成员失败", {{"device", deviceID}, {"err", members.error()}});
    return;
  }
  for (const auto& a : *members) broker_->AccountChanged(a);
}

void Server::handleAccountEvents(ResponseWriter& w, Request& r) {
  if (!OriginAllowed(r.headers.Get("Origin"), r)) return writeError(w, 403, "请求来源未获允许");
  const std::string me = accountOf(r).id;
  // Messages: "ready" once the list may be fetched; "controller-online"
  // for each of the account's controllers; "controllers-changed" when a
  // controller joined or left the account (fetch the list again).
  struct state {
    base::Mutex mu;
    std::set<std::string> ids GUARDED_BY(mu);
    std::deque<std::shared_ptr<const std::string>> queue GUARDED_BY(mu);
    std::weak_ptr<WsConn> conn GUARDED_BY(mu);
    bool refreshing GUARDED_BY(mu) = false;
    bool again GUARDED_BY(mu) = false;
    bool counted = false;  // the connection's executor only
    uint64_t watch = 0;
    uint64_t sessionWatch = 0;
    // Set when the session the stream was opened with ended.
    std::atomic<bool> ended{false};
    // Never waits: a browser that does not keep up loses messages.
    void push(std::string text) {
      std::shared_ptr<WsConn> c;
      {
        base::MutexLock lk(mu);
        if (queue.size() >= kEventQueueSize) return;
        queue.push_back(std::make_shared<const std::string>(std::move(text)));
        c = conn.lock();
      }
      if (c) c->Wake();
    }
  };
  auto st = std::make_shared<state>();
  std::weak_ptr<state> weak = st;
  auto statusText = [](const std::string& id, bool online) {
    return json{{"type", "controller-online"}, {"data", {{"deviceId", id}, {"online", online}}}}.dump();
  };
  // The account's set is read again (on a thread of its own: the notice
  // arrives on a broadcasting thread) when it changed; controllers new to
  // it get their status at once.
  auto refresh = [store = store_, broker = broker_, metrics = metrics_, me, weak, statusText] {
    for (;;) {
      auto s = weak.lock();
      if (!s) return;
      Account who;
      who.id = me;
      auto list = store->ListDevices(who);
      std::set<std::string> ids;
      if (list.ok()) {
        for (const auto& d : *list) ids.insert(d.id);
      } else {
        metrics->StoreError();
      }
      std::vector<std::string> added;
      {
        base::MutexLock lk(s->mu);
        for (const auto& id : ids) {
          if (!s->ids.count(id)) added.push_back(id);
        }
        if (list.ok()) s->ids = ids;
      }
      for (const auto& id : added) s->push(statusText(id, broker->Online(id)));
      s->push(json{{"type", "controllers-changed"}}.dump());
      base::MutexLock lk(s->mu);
      if (!s->again) {
        s->refreshing = false;
        return;
      }
      s->again = false;
    }
  };
  st->watch = broker_->WatchAll(
      [weak, statusText](const std::string& id, bool online) {
        auto s = weak.lock();
        if (!s) return;
        {
          base::MutexLock lk(s->mu);
          if (!s->ids.count(id)) return;
        }
        s->push(statusText(id, online));
      },
      [weak, me, refresh](const std::string& account) {
        if (account != me) return;
        auto s = weak.lock();
        if (!s) return;
        {
          base::MutexLock lk(s->mu);
          if (s->refreshing) {
            s->again = true;
            return;
          }
          s->refreshing = true;
        }
        std::thread(refresh).detach();
      });
  st->sessionWatch = watchSessionEnd(me, SessionIDOf(sessionToken(r)), [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->ended = true;
    std::shared_ptr<WsConn> c;
    {
      base::MutexLock lk(s->mu);
      c = s->conn.lock();
    }
    if (c) c->Wake();
  });
  auto unwatch = [broker = broker_, st] {
    broker->UnwatchAll(st->sessionWatch);
    broker->UnwatchAll(st->watch);
  };
  if (!sessionLive(r)) {
    unwatch();
    return writeError(w, 401, "请先登录");
  }
  Account who;
  who.id = me;
  auto list = store_->ListDevices(who);
  if (!list.ok()) {
    unwatch();
    metrics_->StoreError();
    return writeError(w, 500, "读取控制器列表失败");
  }
  {
    base::MutexLock lk(st->mu);
    for (const auto& d : *list) st->ids.insert(d.id);
  }
  st->push(json{{"type", "ready"}}.dump());

  WsOptions opts;
  if (HeaderHasToken(r.headers, "Sec-WebSocket-Protocol", kEventSubprotocol)) opts.subprotocol = kEventSubprotocol;
  opts.deliverMessages = false;
  WsCallbacks cb;
  cb.onOpen = [this, st](const std::shared_ptr<WsConn>& conn) {
    {
      base::MutexLock lk(st->mu);
      st->conn = conn;
    }
    st->counted = true;
    ++browsers_;
    conn->Wake();
  };
  cb.next = [st]() -> std::shared_ptr<const std::string> {
    if (st->ended) {
      std::shared_ptr<WsConn> c;
      {
        base::MutexLock lk(st->mu);
        c = st->conn.lock();
      }
      if (c) c->Close();
      return nullptr;
    }
    base::MutexLock lk(st->mu);
    if (st->queue.empty()) return nullptr;
    auto m = std::move(st->queue.front());
    st->queue.pop_front();
    return m;
  };
  cb.onClose = [this, st, unwatch](const base::Error&) {
    unwatch();
    if (st->counted) --browsers_;
  };
  if (!ServeWebSocket(r, std::move(opts), std::move(cb))) {
    unwatch();
    writeError(w, 500, "云服务内部错误");
  }
}

void Server::handleChangePassword(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"oldPassword", "newPassword"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  std::string next = field(*body, "newPassword");
  if (auto bad = ValidatePassword(next); !bad.ok()) return writeError(w, 400, bad.Text());
  // The caller's own session stays; every other one ends.
  if (auto err = store_->ChangePassword(accountOf(r).id, field(*body, "oldPassword"), next, sessionToken(r));
      !err.ok()) {
    return writeStoreError(w, err);
  }
  broker_->SessionsEnded({accountOf(r).id, "", SessionIDOf(sessionToken(r))});
  log_->Info("账号密码已修改", {{"account", accountOf(r).id}});
  writeOKEmpty(w);
}

void Server::handleListSessions(ResponseWriter& w, Request& r) {
  auto list = store_->ListSessions(accountOf(r).id, sessionToken(r));
  if (!list.ok()) return writeStoreError(w, list.error());
  json out = json::array();
  for (const auto& s : *list) out.push_back(s);
  writeOK(w, out);
}

void Server::handleRevokeSession(ResponseWriter& w, Request& r) {
  if (auto err = store_->RevokeSession(accountOf(r).id, r.PathValue("sessionID")); !err.ok())
    return writeStoreError(w, err);
  broker_->SessionsEnded({accountOf(r).id, r.PathValue("sessionID"), ""});
  writeOKEmpty(w);
}

void Server::handleRevokeOtherSessions(ResponseWriter& w, Request& r) {
  auto ended = store_->RevokeOtherSessions(accountOf(r).id, sessionToken(r));
  if (!ended.ok()) return writeStoreError(w, ended.error());
  broker_->SessionsEnded({accountOf(r).id, "", SessionIDOf(sessionToken(r))});
  writeOK(w, json{{"ended", *ended}});
}

void Server::handleDeleteAccount(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"password", "transferTo"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  const Account& me = accountOf(r);
  auto removal = store_->DeleteAccount(me.id, field(*body, "password"), field(*body, "transferTo"));
  if (!removal.ok()) {
    if (base::Is(removal.error(), ErrAccountNotFound) && !field(*body, "transferTo").empty()) {
      return writeError(w, 404, "接收账号不存在");
    }
    return writeStoreError(w, removal.error());
  }
  // A removed controller's secret no longer opens a link: tell it, so that
  // it stops coming back.
  for (const auto& id : removal->removed) broker_->Remove(id);
  broker_->SessionsEnded({me.id, "", ""});
  audit(r, "delete-account", me.id, me.username);
  if (!removal->heirID.empty()) broker_->AccountChanged(removal->heirID);
  log_->Info("账号已删除", {{"account", me.id},
                            {"count", static_cast<int64_t>(removal->removed.size() + removal->transferred.size())}});
  writeOK(w, json{{"transferred", removal->transferred}, {"removed", removal->removed}});
}

void Server::handleResetPassword(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"code", "password"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  std::string next = field(*body, "password");
  if (auto bad = ValidatePassword(next); !bad.ok()) return writeError(w, 400, bad.Text());
  auto account = store_->ResetPassword(field(*body, "code"), next);
  if (!account.ok()) return writeStoreError(w, account.error());
  // The reset ended every session of the account in the store; the streams
  // they opened (on any node) end with them.
  broker_->SessionsEnded({*account, "", ""});
  writeOKEmpty(w);
}

void Server::handleListUsers(ResponseWriter& w, Request& r) {
  auto list = store_->ListAccounts(accountOf(r));
  if (!list.ok()) return writeStoreError(w, list.error());
  json out = json::array();
  for (const auto& a : *list) {
    json v = a;
    v["disabled"] = a.disabled;
    out.push_back(std::move(v));
  }
  writeOK(w, out);
}

void Server::handleSetUserDisabled(ResponseWriter& w, Request& r, bool disabled) {
  const Account& admin = accountOf(r);
  if (auto err = store_->SetAccountDisabled(admin, r.PathValue("accountID"), disabled); !err.ok()) {
    return writeStoreError(w, err);
  }
  if (disabled) broker_->SessionsEnded({r.PathValue("accountID"), "", ""});
  log_->Info(disabled ? "账号已停用" : "账号已启用", {{"account", r.PathValue("accountID")}, {"by", admin.id}});
  writeOKEmpty(w);
}

void Server::handleCreatePasswordReset(ResponseWriter& w, Request& r) {
  const Account& admin = accountOf(r);
  auto code = store_->CreatePasswordReset(&admin, r.PathValue("accountID"));
  if (!code.ok()) return writeStoreError(w, code.error());
  log_->Info("已签发密码重置码", {{"account", r.PathValue("accountID")}, {"by", admin.id}});
  writeOK(w, json(*code));
}

void Server::handleListInvites(ResponseWriter& w, Request& r) {
  auto list = store_->ListInvites(accountOf(r));
  if (!list.ok()) return writeStoreError(w, list.error());
  json out = json::array();
  for (const auto& i : *list) out.push_back(i);
  writeOK(w, out);
}

void Server::handleRevokeInvite(ResponseWriter& w, Request& r) {
  if (auto err = store_->RevokeInvite(accountOf(r), r.PathValue("inviteID")); !err.ok()) return writeStoreError(w, err);
  writeOKEmpty(w);
}

// ---- Operator signals ----

std::string Server::MetricsText() const {
  Metrics::Gauges g;
  g.controllers = broker_->ConnectedCount();
  g.browsers = static_cast<size_t>(std::max<int64_t>(0, browsers_.load()));
  g.natsConnected = broker_->ClusterConnected();
  return metrics_->Render(g);
}

httpserver::Handler Server::MetricsHandler() const {
  return [this](ResponseWriter& w, Request& r) {
    if (r.path != "/metrics") return httpserver::NotFound(w, r);
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return httpserver::Error(w, "Method Not Allowed", 405);
    }
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Write(MetricsText());
  };
}

}  // namespace cloud

namespace cloud {

// ---- Ownership, roles and the audit log ----

void Server::audit(const Request& r, std::string action, std::string accountId, std::string username,
                   std::string deviceId, std::string detail, int status) {
  AuditEntry e;
  e.action = std::move(action);
  e.accountId = std::move(accountId);
  e.username = std::move(username);
  e.deviceId = std::move(deviceId);
  e.detail = std::move(detail);
  e.status = status;
  e.address = RequestIP(r);
  if (auto err = store_->AppendAudit(std::move(e)); !err.ok()) log_->Warn("写入审计日志失败", {{"err", err}});
}

void Server::touch(const Account& account, const std::string& deviceID) {
  std::string key = account.id + '\n' + deviceID;
  Time now = now_();
  {
    base::MutexLock lk(touchMu_);
    auto [it, fresh] = touched_.try_emplace(key, now);
    if (!fresh) {
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  if (auto err = store_->TouchMember(account.id, deviceID); !err.ok()) log_->Warn("记录成员活动失败", {{"err", err}});
}

void Server::handleListMembers(ResponseWriter& w, Request& r) {
  auto members = store_->ListMembers(r.PathValue("deviceID"), accountOf(r));
  if (!members.ok()) return writeStoreError(w, members.error());
  writeOK(w, json(*members));
}

void Server::handleSetMemberRole(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"role"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  const Account& acct = accountOf(r);
  std::string deviceID = r.PathValue("deviceID"), member = r.PathValue("accountID"), role = field(*body, "role");
  if (auto err = store_->SetMemberRole(deviceID, acct, member, role); !err.ok()) return writeStoreError(w, err);
  audit(r, "role", acct.id, acct.username, deviceID, member + " " + role);
  broker_->AccountChanged(member);
  writeOKEmpty(w);
}

void Server::handleRemoveMember(ResponseWriter& w, Request& r) {
  const Account& acct = accountOf(r);
  std::string deviceID = r.PathValue("deviceID"), member = r.PathValue("accountID");
  if (auto err = store_->RemoveMember(deviceID, acct, member); !err.ok()) return writeStoreError(w, err);
  broker_->EndAccess(deviceID, member);
  audit(r, "remove-member", acct.id, acct.username, deviceID, member);
  // Its stream stops hearing of the controller too.
  broker_->AccountChanged(member);
  writeOKEmpty(w);
}

void Server::handleRenameDevice(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"name"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  const Account& acct = accountOf(r);
  std::string deviceID = r.PathValue("deviceID");
  auto dev = store_->RenameDevice(deviceID, acct, field(*body, "name"));
  if (!dev.ok()) {
    if (base::Is(dev.error(), ErrForbidden) || base::Is(dev.error(), ErrDeviceNotFound)) {
      return writeStoreError(w, dev.error());
    }
    // Anything else the store says about a name is a bad name.
    return writeError(w, 400, dev.error().Text());
  }
  audit(r, "rename", acct.id, acct.username, deviceID, dev->name);
  json v = *dev;
  v["online"] = broker_->Online(dev->id);
  writeOK(w, v);
}

void Server::handleTransferDevice(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, {"username"});
  if (!body.ok()) return writeError(w, 400, body.error().Text());
  const Account& acct = accountOf(r);
  std::string deviceID = r.PathValue("deviceID");
  std::string target = NormalizeUsername(field(*body, "username"));
  auto dev = store_->TransferDevice(deviceID, acct, target);
  if (!dev.ok()) return writeStoreError(w, dev.error());
  // The old owner is no longer a member (unless it named itself).
  if (dev->role != kMemberOwner) broker_->EndAccess(deviceID, acct.id);
  audit(r, "transfer", acct.id, acct.username, deviceID, target);
  controllersChanged(deviceID);
  writeOK(w, json(*dev));
}

void Server::handleRemoveDevice(ResponseWriter& w, Request& r) {
  const Account& acct = accountOf(r);
  std::string deviceID = r.PathValue("deviceID");
  // Whose lists lose it: read before the memberships go.
  auto members = store_->DeviceMembers(deviceID);
  if (auto err = store_->RemoveDevice(deviceID, acct); !err.ok()) return writeStoreError(w, err);
  if (members.ok()) {
    for (const auto& a : *members) broker_->AccountChanged(a);
  }
  log_->Info("控制器已从云端移除", {{"device", deviceID}});
  audit(r, "remove-device", acct.id, acct.username, deviceID);
  // Its secret is gone; tell the controller so that it stops coming back,
  // and end every browser's stream of it.
  broker_->Remove(deviceID);
  broker_->EndAccess(deviceID, "*");
  writeOKEmpty(w);
}

void Server::handleListAudit(ResponseWriter& w, Request& r) {
  size_t limit = 50;
  if (auto text = r.QueryValue("limit"); !text.empty()) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
      return writeError(w, 400, "分页参数无效");
    }
    limit = std::min(n, kAuditPageMax);
  }
  auto page = store_->ListAudit(accountOf(r), r.QueryValue("cursor"), limit);
  if (!page.ok()) {
    if (base::Is(page.error(), ErrInvalidCursor)) return writeError(w, 400, ErrInvalidCursor.Text());
    return writeStoreError(w, page.error());
  }
  json out = json::object();
  out["entries"] = page->entries;
  if (!page->next.empty()) out["next"] = page->next;
  writeOK(w, out);
}

}  // namespace cloud
