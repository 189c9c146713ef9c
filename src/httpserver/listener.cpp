// Listen and Listener: binding the socket a Server accepts on.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/format.h"
#include "httpserver/listener_state.h"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string LowerFirst(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

Listener::~Listener() { Close(); }

std::string Listener::Addr() const { return state_->addr; }
uint16_t Listener::Port() const { return state_->port; }

// May be called repeatedly, and the destructor calls it too: the closed flag lets only the first
// call close the descriptor and run onClose. The callback is moved out and run after the lock is
// released, so it can call back into this listener without a deadlock.
void Listener::Close() {
  std::function<void()> cb;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    if (state_->fd >= 0) {
      ::close(state_->fd);
      state_->fd = -1;
    }
    cb = std::move(state_->onClose);
  }
  if (cb) cb();
}

namespace {

// Splits "host:port" like Go's net.SplitHostPort.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // The last colon separates the port: "[::1]:80" gives "::1" and "80", ":8080" an empty host. A
  // bare "::1:80" is refused below, since its host still holds colons.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  port = std::string(hp.substr(colon + 1));
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // too many colons
  }
  host = std::string(h);
  return true;
}

}  // namespace

base::Result<std::shared_ptr<Listener>> Listen(std::string_view addr) {
  std::string host, portText;
  if (!splitHostPort(addr, host, portText)) {
    return base::Errorf("listen tcp %s: address %s: missing port in address", addr, addr);
  }
  asio::io_context ioc;
  boost::system::error_code ec;
  uint16_t port = 0;
  {
    char* end = nullptr;
    unsigned long p = std::strtoul(portText.c_str(), &end, 10);
    // A port counts as a number only when strtoul consumed the whole text; a service name such as
    // "http" goes to the resolver.
    if (!portText.empty() && end && *end == '\0' && p <= 65535) {
      port = static_cast<uint16_t>(p);
    } else {
      tcp::resolver r(ioc);
      auto res = r.resolve("", portText, tcp::resolver::passive, ec);
      if (ec || res.empty()) return base::Errorf("listen tcp %s: unknown port %s", addr, portText);
      port = res.begin()->endpoint().port();
    }
  }

  std::vector<tcp::endpoint> candidates;
  bool dualStack = false;
  if (host.empty()) {
    // With no host the IPv6 socket comes first and, with v6_only off, takes IPv4 clients as well.
    // The IPv4 address is the fallback for a machine where the first one cannot be used.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
    dualStack = true;
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver r(ioc);
      auto res = r.resolve(host, "", ec);
      if (ec || res.empty()) {
        return base::Errorf("listen tcp %s: lookup %s: %s", addr, host, LowerFirst(ec.message()));
      }
      // One address of the name, IPv4 preferred.
      for (const auto& e : res) {
        if (e.endpoint().address().is_v4()) {
          candidates.emplace_back(e.endpoint().address(), port);
          break;
        }
      }
      if (candidates.empty()) candidates.emplace_back(res.begin()->endpoint().address(), port);
    }
  }

  base::Error lastErr;
  // The first candidate that listens wins. One that fails is closed as acc leaves its scope, and
  // its error is returned if no later one succeeds.
  for (const auto& ep : candidates) {
    tcp::acceptor acc(ioc);
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastErr = base::Errorf("listen tcp %s: socket: %s", addr, LowerFirst(ec.message()));
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && dualStack) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      lastErr = base::Errorf("listen tcp %s: bind: %s", addr, LowerFirst(ec.message()));
      // A port in use ends the search: falling back to IPv4 alone might succeed and hide that
      // another socket has the port.
      if (dualStack && ec == asio::error::address_in_use) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = base::Errorf("listen tcp %s: listen: %s", addr, LowerFirst(ec.message()));
      continue;
    }
    // Asked for after binding, because with port 0 the system picks the port; Addr and Port then
    // report the real one.
    auto local = acc.local_endpoint(ec);
    auto l = std::shared_ptr<Listener>(new Listener());
    l->state_ = std::make_shared<Listener::State>();
    l->state_->v6 = ep.address().is_v6();
    l->state_->addr = FormatEndpoint(local);
    l->state_->port = local.port();
    // The descriptor passes from the acceptor to the state. Otherwise acc would close it on
    // return; from here Listener::Close has to.
    l->state_->fd = acc.release(ec);
    if (ec) return base::Errorf("listen tcp %s: %s", addr, ec.message());
    return l;
  }
  return lastErr;
}

}  // namespace httpserver
