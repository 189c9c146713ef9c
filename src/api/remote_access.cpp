#include "api/remote_access.h"

#include <array>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "api/respond.h"
#include "api/server.h"
#include "base/format.h"
#include "base/strings.h"

namespace api {

namespace {

constexpr std::string_view kUnpairedMessage = "需要先与控制服务配对";
constexpr std::string_view kNoIdentityMessage = "远程配对未启用";
constexpr std::string_view kLocalOnlyMessage = "仅限局域网访问";
constexpr std::string_view kBearerChallenge = "Bearer realm=\"ZelvixBot\"";
constexpr std::string_view kTokenProtocolPrefix = "zelvix-token.";
constexpr size_t kMaxClientHeaderBytes = 96;

// The address text without brackets, blanks and an IPv6 zone; nullopt when
// it is not an IP address.
std::optional<boost::asio::ip::address> parseAddress(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  h = base::TrimSpace(h);
  if (size_t pct = h.rfind('%'); pct != std::string_view::npos) h = h.substr(0, pct);
  if (h.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(h), ec);
  if (ec) return std::nullopt;
  // An IPv4 peer of a dual-stack socket is still an IPv4 peer.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

bool isLocalV4(const boost::asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 127                              // loopback
         || b[0] == 10                            // 10.0.0.0/8
         || (b[0] == 172 && (b[1] & 0xf0) == 16)  // 172.16.0.0/12
         || (b[0] == 192 && b[1] == 168)          // 192.168.0.0/16
         || (b[0] == 169 && b[1] == 254);         // link-local
}

bool isLocalV6(const boost::asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  return a.is_loopback()                              // ::1
         || (b[0] & 0xfe) == 0xfc                     // fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // fe80::/10
}

// Resolves "." and ".." and repeated slashes, as a path cleaner would.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty() || (!p.empty() && p.back() == '/')) out += '/';
  return out;
}

bool protectedForm(std::string_view path) { return path.starts_with("/api/") || path == "/ws"; }

// The bearer token of an Authorization header value, or "".
std::string bearerToken(std::string_view header) {
  std::string_view v = base::TrimSpace(header);
  size_t blank = v.find(' ');
  std::string_view scheme = v.substr(0, blank);
  if (!base::EqualFoldASCII(scheme, "Bearer") || blank == std::string_view::npos) return {};
  return std::string(base::TrimSpace(v.substr(blank + 1)));
}

// The token carried in a "zelvix-token." WebSocket subprotocol entry, or "".
// Browsers cannot set headers on a WebSocket handshake; the subprotocol list
// is the one header they let a page choose.
std::string subprotocolToken(const httpserver::Headers& headers) {
  for (const auto& value : headers.Values("Sec-WebSocket-Protocol")) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view entry = base::TrimSpace(rest.substr(0, comma));
      if (entry.size() > 12 && entry.starts_with(kTokenProtocolPrefix)) {
        return std::string(base::TrimSpace(entry.substr(kTokenProtocolPrefix.size())));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace

std::string remoteHost(std::string_view addr) {
  // host:port with the host in brackets when it holds colons; anything else
  // is taken whole.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find('[', 1) == std::string_view::npos && addr.find(']', close + 1) == std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(host);
}

bool isLocalAddress(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  h = base::TrimSpace(h);
  if (size_t pct = h.rfind('%'); pct != std::string_view::npos) h = h.substr(0, pct);
  if (base::EqualFoldASCII(h, "localhost")) return true;
  auto addr = parseAddress(h);
  if (!addr) return false;
  return addr->is_v4() ? isLocalV4(addr->to_v4()) : isLocalV6(addr->to_v6());
}

bool isProtectedPath(std::string_view path) {
  // The cleaned form too, so that no spelling of an API path ("//api/x",
  // "/web/../api/x") slips past the gate whatever a router makes of it.
  return protectedForm(path) || protectedForm(cleanPath(path));
}

std::string requestToken(const httpserver::Request& r) {
  std::string token = bearerToken(r.headers.Get("Authorization"));
  if (!token.empty() || r.path != "/ws") return token;
  // Never from the URL ("access_token"): a URL ends up in logs, proxies
  // and the browser's history, where a token must not.
  return subprotocolToken(r.headers);
}

std::string normalizeClientHeader(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.size() > kMaxClientHeaderBytes) {
    size_t n = kMaxClientHeaderBytes;
    // Never keep half a character.
    while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xc0) == 0x80) --n;
    v = v.substr(0, n);
  }
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    out.push_back(c);
  }
  return out;
}

std::string pairingSource(std::string_view host) {
  auto addr = parseAddress(host);
  if (!addr) return std::string(base::TrimSpace(host));
  if (addr->is_v4()) return addr->to_string();
  auto bytes = addr->to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

const requestPrincipal* principalFromRequest(const httpserver::Request& r) {
  auto it = r.values.find(std::string(kPrincipalKey));
  if (it == r.values.end()) return nullptr;
  return std::any_cast<requestPrincipal>(&it->second);
}

std::optional<requestPrincipal> authenticateRequest(const Server& s, const httpserver::Request& r) {
  if (isLocalAddress(remoteHost(r.remoteAddr))) {
    // The identification headers only label local callers; they never make
    // anyone local.
    std::string client = normalizeClientHeader(r.headers.Get("X-Zelvix-Client"));
    std::string name = normalizeClientHeader(r.headers.Get("X-Zelvix-Client-Name"));
    return requestPrincipal{"local:" + (client.empty() ? std::string("local") : client),
                            name.empty() ? std::string("Local dashboard") : name, true};
  }
  const auto& access = s.access();
  if (!access) return std::nullopt;
  auto client = access->Authenticate(requestToken(r));
  if (!client) return std::nullopt;
  return requestPrincipal{client->id, client->name, false};
}

httpserver::Handler withRemoteAccess(std::shared_ptr<const Server> s, httpserver::Handler next) {
  return [s = std::move(s), next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // Only the gate attaches a principal.
    r.values.erase(std::string(kPrincipalKey));
    if (!isProtectedPath(r.path)) {
      next(w, r);
      return;
    }
    if ((r.method == "GET" && r.path == "/api/controller/info") ||
        (r.method == "POST" && r.path == "/api/controller/pair")) {
      next(w, r);
      return;
    }
    auto principal = authenticateRequest(*s, r);
    if (!principal) {
      w.Header().Set("WWW-Authenticate", kBearerChallenge);
      writeErr(w, 401, kUnpairedMessage);
      return;
    }
    r.values[std::string(kPrincipalKey)] = std::move(*principal);
    next(w, r);
  };
}

// --- controller routes ------------------------------------------------------

namespace {

struct pairRequest {
  std::string code;
  std::string name;
  static const Fields<pairRequest>& JSONFields() {
    static const Fields<pairRequest> f("pairRequest",
                                       {Field("code", &pairRequest::code), Field("name", &pairRequest::name)});
    return f;
  }
};

// Answers that carry a secret must not be kept by browsers or proxies.
void noStore(httpserver::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

}  // namespace

void Server::handleControllerPair(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!access_) {
    writeErr(w, 501, kNoIdentityMessage);
    return;
  }
  pairRequest req;
  if (!decode(w, r, req)) return;
  const std::string host = remoteHost(r.remoteAddr);
  auto cred = access_->Pair(pairingSource(host), req.code, req.name);
  if (!cred.ok()) {
    const base::Error& err = cred.error();
    int status = 400;
    if (base::Is(err, remote::ErrTooManyPairingAttempts)) {
      status = 429;
    } else if (base::Is(err, remote::ErrClientLimit)) {
      status = 409;
    }
    writeErr(w, status, err.Text());
    return;
  }
  log_->Info("新客户端已配对", {{"client", cred->client.name}, {"remote", host}});
  noStore(w);
  writeData(w, json(*cred));
}

void Server::handleControllerClients(httpserver::ResponseWriter& w, httpserver::Request&) {
  if (!access_) {
    writeErr(w, 501, kNoIdentityMessage);
    return;
  }
  json list = json::array();
  for (const auto& c : access_->Clients()) list.push_back(json(c));
  writeData(w, list);
}

void Server::handleControllerRevoke(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!access_) {
    writeErr(w, 501, kNoIdentityMessage);
    return;
  }
  if (base::Error err = access_->Revoke(r.PathValue("id")); !err.ok()) {
    writeErr(w, 404, err.Text());
    return;
  }
  writeOK(w);
}

void Server::handleControllerSession(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const requestPrincipal* p = principalFromRequest(r);
  if (p == nullptr) {
    writeErr(w, 401, kUnpairedMessage);
    return;
  }
  json data;
  data["id"] = p->id;
  data["name"] = p->name;
  data["local"] = p->local;
  data["sharedControl"] = true;
  writeData(w, data);
}

// Control is shared: every caller holds the lease. The body is never read.
void Server::handleLegacySharedLease(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const requestPrincipal* p = principalFromRequest(r);
  if (p == nullptr) {
    writeErr(w, 401, kUnpairedMessage);
    return;
  }
  json data;
  data["ownerId"] = p->id;
  data["ownerName"] = p->name;
  data["heldBySelf"] = true;
  writeData(w, data);
}

// The code is shown to people at the controller's own network so they can
// pair a phone that is elsewhere; a paired remote client has no use for it
// and must not be able to hand it on.
void Server::handleControllerPairingCode(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!access_) {
    writeErr(w, 501, kNoIdentityMessage);
    return;
  }
  const requestPrincipal* p = principalFromRequest(r);
  if (p == nullptr || !p->local) {
    writeErr(w, 403, kLocalOnlyMessage);
    return;
  }
  json data;
  data["code"] = access_->PairingCode();
  noStore(w);
  writeData(w, data);
}

}  // namespace api
