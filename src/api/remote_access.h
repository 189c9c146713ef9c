// The access gate: the controller trusts its local network and asks every
// other caller for the bearer token it received when it paired.
//
// For each request to a protected path ("/api/..." and "/ws") the gate
// decides who the caller is (the request principal) and attaches it to the
// request; callers it cannot identify get 401 with a bearer challenge. Two
// routes are public so that an unpaired app can find out about the
// controller and pair: GET /api/controller/info and POST /api/controller/pair.
//
// Only the connection's own remote address decides locality; no header can
// make a caller local. Requests relayed by the cloud link arrive with
// "127.0.0.1:0" and are local by design (the cloud authenticates its users).
//
// The gate keeps no state of its own; the controller identity serialises
// itself. Safe to use from any number of request threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/server.h"

namespace api {

class Server;

// Who is calling, as decided by the gate.
struct requestPrincipal {
  // "local:" and the app's client id for local callers; the paired client's
  // id otherwise.
  std::string id;
  std::string name;
  bool local = false;

  bool operator==(const requestPrincipal&) const = default;
};

// The key under which the gate stores the principal in Request::values.
inline constexpr std::string_view kPrincipalKey = "api.principal";

// The principal attached by the gate, or nullptr (public routes, paths
// outside the API, or no gate at all).
const requestPrincipal* principalFromRequest(const httpserver::Request& r);

// The gate, between the CORS layer and the routes. s must have a controller
// identity.
httpserver::Handler withRemoteAccess(std::shared_ptr<const Server> s, httpserver::Handler next);

// Identifies the caller of r; nullopt when it is neither local nor presents
// the token of a paired client.
std::optional<requestPrincipal> authenticateRequest(const Server& s, const httpserver::Request& r);

// --- pieces of the decision, exposed for tests ----------------------------

// The host part of a "host:port" remote address; the whole text when it has
// no port ("::1", "10.0.0.1").
std::string remoteHost(std::string_view remoteAddr);

// Whether host (as remoteHost gives it) is on the local network: "localhost",
// or a loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or
// link-local (169.254/16, fe80::/10) address. Brackets, blanks and an IPv6
// zone are ignored; anything that is not an address is not local.
bool isLocalAddress(std::string_view host);

// Whether the gate guards path (the percent-decoded request path).
bool isProtectedPath(std::string_view path);

// The token a non-local request presents: the Authorization bearer token;
// on "/ws" only, then a "zelvix-token." WebSocket subprotocol entry. A token
// in the query is never taken. Empty when there is none.
std::string requestToken(const httpserver::Request& r);

// The client identification headers' normal form: trimmed, at most 96
// bytes (cut at a character boundary), without control characters.
std::string normalizeClientHeader(std::string_view value);

// The key under which pairing attempts from host are counted. IPv6 callers
// are counted per /64 network: one subscriber usually holds a whole /64, and
// counting each of its addresses separately would let one caller try the
// code from as many addresses as it likes. IPv4 addresses count alone.
std::string pairingSource(std::string_view host);

}  // namespace api
