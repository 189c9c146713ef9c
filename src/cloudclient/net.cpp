#include "cloudclient/net.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "cloudprotocol/protocol.h"

namespace cloudclient::net {

namespace http = beast::http;
using boost::system::error_code;

namespace {

std::string env(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::optional<asio::ip::address> parseIP(std::string_view host) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

bool isLoopbackHost(const std::string& host) {
  if (base::ToLowerASCII(host) == "localhost") return true;
  auto ip = parseIP(host);
  return ip && ip->is_loopback();
}

// NO_PROXY: comma-separated; "*" matches everything; an IP address or CIDR
// block matches addresses; "name" matches the name and its subdomains,
// ".name" (or "*.name") only subdomains; ":port" restricts an entry to one
// port.
bool noProxyMatches(const std::string& noProxy, const Endpoint& ep) {
  const std::string host = base::ToLowerASCII(ep.host);
  const auto hostIP = parseIP(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = base::ToLowerASCII(base::TrimSpace(std::string_view(noProxy).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (!hostIP) continue;
      error_code ec;
      if (hostIP->is_v4()) {
        auto net = asio::ip::make_network_v4(entry, ec);
        if (!ec && (hostIP->to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint()) return true;
      } else {
        auto net = asio::ip::make_network_v6(entry, ec);
        if (!ec) {
          auto hostNet = asio::ip::make_network_v6(hostIP->to_v6(), net.prefix_length());
          if (hostNet.canonical() == net.canonical()) return true;
        }
      }
      continue;
    }
    if (auto ip = parseIP(entry)) {
      if (hostIP && *hostIP == *ip) return true;
      continue;
    }
    // name[:port] or [v6]:port
    std::string name = entry;
    std::string port;
    size_t colon = name.rfind(':');
    if (colon != std::string::npos && name.find(':') == colon) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
    } else if (!name.empty() && name.front() == '[') {
      size_t close = name.find(']');
      if (close != std::string::npos) {
        if (close + 1 < name.size() && name[close + 1] == ':') port = name.substr(close + 2);
        name = name.substr(1, close - 1);
        if (auto ip = parseIP(name)) {
          if (hostIP && *hostIP == *ip && (port.empty() || port == ep.port)) return true;
          continue;
        }
      }
    }
    if (!port.empty() && port != ep.port) continue;
    if (name.rfind("*.", 0) == 0) name = name.substr(1);
    if (name.empty()) continue;
    if (name.front() == '.') {
      if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0) return true;
      continue;
    }
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string decodePct(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

base::Result<Endpoint> endpointOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Error::New(base::Sprintf("parse %q: %s", url, parsed.error().message()));
  const boost::urls::url_view u = *parsed;
  Endpoint ep;
  const std::string scheme = base::ToLowerASCII(u.scheme());
  if (scheme == "https" || scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "http" && scheme != "ws") {
    return base::Error::New(base::Sprintf("unsupported scheme %q", scheme));
  }
  if (u.host_type() == boost::urls::host_type::ipv6) {
    ep.host = u.host_ipv6_address().to_string();
  } else {
    ep.host = u.host_address();
  }
  if (ep.host.empty()) return base::Error::New(base::Sprintf("%q has no host", url));
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.tls ? "443" : "80");
  ep.hostHeader = std::string(u.encoded_host_and_port());
  ep.target = std::string(u.encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

base::Result<std::shared_ptr<ssl::context>> newTLSContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return base::Error::New("tls: load system trust store: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

base::Error prepareTLS(SSL* ssl, const std::string& host) {
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (parseIP(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return base::Error::New("tls: bad address " + host);
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return base::Error::New("tls: bad host name " + host);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return base::Error::New("tls: bad host name " + host);
  return {};
}

std::string tlsErrorText(SSL* ssl, const error_code& ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
  }
  return "tls: " + describe(ec);
}

std::optional<Proxy> proxyFor(const Endpoint& ep) {
  std::string raw = ep.tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  // Under CGI, HTTP_PROXY may come from a request header.
  if (!ep.tls && std::getenv("REQUEST_METHOD")) raw.clear();
  if (raw.empty()) return std::nullopt;
  if (isLoopbackHost(ep.host)) return std::nullopt;
  if (noProxyMatches(env("NO_PROXY", "no_proxy"), ep)) return std::nullopt;
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto parsed = boost::urls::parse_uri(raw);
  Proxy p;
  if (!parsed || base::ToLowerASCII(parsed->scheme()) != "http") {
    // Refuse rather than silently going direct: the environment asked for a
    // proxy that this client cannot speak.
    p.host = "";
    return p;
  }
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    p.host = parsed->host_ipv6_address().to_string();
  } else {
    p.host = parsed->host_address();
  }
  p.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    std::string creds = decodePct(parsed->encoded_user()) + ":" + decodePct(parsed->encoded_password());
    p.authorization = "Basic " + base::Base64Encode(creds);
  }
  return p;
}

struct Runner::Link {
  std::mutex mu;
  Runner* runner = nullptr;
};

Runner::Runner(base::ContextPtr ctx, std::chrono::steady_clock::time_point deadline)
    : ctx_(std::move(ctx)), deadline_(deadline), link_(std::make_shared<Link>()) {
  link_->runner = this;
  if (ctx_) {
    ctxHandle_ = ctx_->OnDone([link = link_] {
      std::lock_guard lock(link->mu);
      if (Runner* r = link->runner) asio::post(r->ioc_, [r] { r->interrupt(); });
    });
  }
}

Runner::~Runner() {
  if (ctx_) ctx_->StopOnDone(ctxHandle_);
  std::lock_guard lock(link_->mu);
  link_->runner = nullptr;
}

void Runner::interrupt() {
  error_code ignored;
  if (stream_) stream_->socket().close(ignored);
  if (resolver_) resolver_->cancel();
}

error_code Runner::run(const std::function<void(std::function<void(error_code)>)>& op) {
  if (ctx_ && ctx_->Done()) return asio::error::operation_aborted;
  if (std::chrono::steady_clock::now() >= deadline_) {
    timedOut_ = true;
    return beast::error::timeout;
  }
  ioc_.restart();
  bool done = false;
  error_code result;
  asio::steady_timer timer(ioc_);
  timer.expires_at(deadline_);
  timer.async_wait([this, &done](error_code ec) {
    if (ec || done) return;
    timedOut_ = true;
    interrupt();
  });
  op([&](error_code ec) {
    done = true;
    result = ec;
    timer.cancel();
  });
  ioc_.run();
  if (!done) return asio::error::operation_aborted;  // the io_context ran out of work
  if (result && timedOut_) return beast::error::timeout;
  return result;
}

base::Error Runner::interruption() const {
  if (ctx_ && ctx_->Done()) return ctx_->Err();
  if (timedOut_) return base::Error::New("i/o timeout");
  return {};
}

base::Error Runner::connect(beast::tcp_stream& stream, const std::string& host, const std::string& port) {
  const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto fail = [&](const error_code& ec) {
    if (base::Error why = interruption(); !why.ok()) return base::Errorf("dial tcp %s: %w", addr, why);
    return base::Error::New(base::Sprintf("dial tcp %s: %s", addr, describe(ec)));
  };
  tcp::resolver resolver(ioc_);
  resolver_ = &resolver;
  tcp::resolver::results_type endpoints;
  error_code ec = run([&](auto done) {
    resolver.async_resolve(host, port, [&endpoints, done](error_code e, tcp::resolver::results_type r) {
      endpoints = std::move(r);
      done(e);
    });
  });
  resolver_ = nullptr;
  if (ec) return fail(ec);
  stream_ = &stream;
  ec =
      run([&](auto done) { stream.async_connect(endpoints, [done](error_code e, const tcp::endpoint&) { done(e); }); });
  if (ec) return fail(ec);
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  return {};
}

base::Result<Connection> open(Runner& runner, const Endpoint& ep, const std::optional<Proxy>& proxy) {
  Connection c;
  c.plain = std::make_unique<PlainStream>(runner.ioc());
  runner.watch(c.plain.get());
  if (proxy) {
    if (proxy->host.empty()) return base::Error::New("proxyconnect: unsupported proxy address");
    if (base::Error e = runner.connect(*c.plain, proxy->host, proxy->port); !e.ok())
      return base::Wrap("proxyconnect", e);
    if (ep.tls) {
      // A tunnel through the proxy; TLS runs end to end inside it.
      const std::string authority =
          ep.host.find(':') != std::string::npos ? "[" + ep.host + "]:" + ep.port : ep.host + ":" + ep.port;
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
      error_code ec =
          runner.run([&](auto done) { http::async_write(*c.plain, req, [done](error_code e, size_t) { done(e); }); });
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body
      if (!ec) {
        ec = runner.run([&](auto done) {
          http::async_read_header(*c.plain, buf, parser, [done](error_code e, size_t) { done(e); });
        });
      }
      if (ec) {
        if (base::Error why = runner.interruption(); !why.ok()) return base::Errorf("proxyconnect: %w", why);
        return base::Error::New("proxyconnect: " + describe(ec));
      }
      const auto& res = parser.get();
      if (res.result_int() != 200) {
        return base::Error::New(base::Sprintf("proxyconnect: %d %s", res.result_int(), std::string(res.reason())));
      }
    }
  } else {
    if (base::Error e = runner.connect(*c.plain, ep.host, ep.port); !e.ok()) return e;
  }
  if (!ep.tls) return c;

  ASSIGN_OR_RETURN(c.tlsContext, newTLSContext());
  c.tls = std::make_unique<TLSStream>(std::move(*c.plain), *c.tlsContext);
  c.plain.reset();
  runner.watch(&beast::get_lowest_layer(*c.tls));
  RETURN_IF_ERROR(prepareTLS(c.tls->native_handle(), ep.host));
  error_code ec = runner.run(
      [&](auto done) { c.tls->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); }); });
  if (ec) {
    if (base::Error why = runner.interruption(); !why.ok()) return base::Errorf("tls: %w", why);
    return base::Error::New(tlsErrorText(c.tls->native_handle(), ec));
  }
  return c;
}

std::string describe(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace cloudclient::net
