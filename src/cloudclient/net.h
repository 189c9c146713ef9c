// Network plumbing of the cloud link (internal): where a URL points, the
// TLS client context, the proxy rules of the environment, and blocking
// operations with deadlines on a private io_context.
//
// Everything here runs on the calling thread: an operation is started, then
// the io_context runs until it completes. A deadline or the end of the
// caller's Context closes the socket, which completes the operation with an
// error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/context.h"
#include "base/result.h"

namespace cloudclient::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Where an http(s)/ws(s) URL points.
struct Endpoint {
  bool tls = false;
  std::string host;        // name or address, without IPv6 brackets
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // the URL's authority host[:port], for Host
  std::string target;      // escaped path (at least "/") and "?query"
};
base::Result<Endpoint> endpointOf(std::string_view url);

// A client context that verifies the peer against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
base::Result<std::shared_ptr<ssl::context>> newTLSContext();
// SNI and host-name (or IP address) verification for one connection.
base::Error prepareTLS(SSL* ssl, const std::string& host);
// Text of a failed TLS handshake, naming the verification failure.
std::string tlsErrorText(SSL* ssl, const boost::system::error_code& ec);

// An HTTP proxy from the environment.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL had user info
};
// The proxy for a request to ep under the usual variables: HTTPS_PROXY for
// https, HTTP_PROXY for http (upper or lower case), except hosts that
// NO_PROXY names, and never for loopback hosts.
std::optional<Proxy> proxyFor(const Endpoint& ep);

// Runs one asynchronous operation at a time on a private io_context, on
// the calling thread, with a deadline and the caller's cancellation.
class Runner {
 public:
  Runner(base::ContextPtr ctx, std::chrono::steady_clock::time_point deadline);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  asio::io_context& ioc() { return ioc_; }

  // The socket the deadline and the cancellation close.
  void watch(beast::tcp_stream* stream) { stream_ = stream; }

  // Starts op (which is given a completion handler) and runs the io_context
  // until it completes. A passed deadline gives beast::error::timeout, the
  // Context's end asio::error::operation_aborted.
  boost::system::error_code run(const std::function<void(std::function<void(boost::system::error_code)>)>& op);

  // Why the last failure happened, when it was the deadline or the Context.
  base::Error interruption() const;

  // Resolves and connects stream to host:port.
  base::Error connect(beast::tcp_stream& stream, const std::string& host, const std::string& port);

 private:
  // On the io thread: closes the watched socket and cancels a resolve.
  void interrupt();

  struct Link;  // lets the Context's callback reach the runner only while it exists
  base::ContextPtr ctx_;
  std::chrono::steady_clock::time_point deadline_;
  asio::io_context ioc_;
  beast::tcp_stream* stream_ = nullptr;
  tcp::resolver* resolver_ = nullptr;
  bool timedOut_ = false;
  std::shared_ptr<Link> link_;
  uint64_t ctxHandle_ = 0;
};

// Opens a stream to ep for an HTTP exchange: TCP (through the proxy when
// given; a CONNECT tunnel for https), then TLS for https. The result is
// one of the two stream types.
struct Connection {
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TLSStream> tls;
  std::shared_ptr<ssl::context> tlsContext;
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};
base::Result<Connection> open(Runner& runner, const Endpoint& ep, const std::optional<Proxy>& proxy);

// "dial tcp host:port: <reason>"-like text of a failed operation.
std::string describe(const boost::system::error_code& ec);

}  // namespace cloudclient::net
