// Taking over a connection from inside a handler (WebSocket upgrades).
//
// A handler serving, say, `GET /ws` calls `req.Hijack()`. The server then
// hands over the connection's stream exactly as it stands: any bytes it read
// past the request (`buffer`), the parsed Beast request (`request`, which
// Beast's websocket::stream::async_accept wants) and the executor (an Asio
// I/O thread of the server) on which all further operations on the stream
// must run. The server writes nothing more on the connection, does not count
// it as active for Shutdown, and forgets it; the new owner closes it.
//
// The stream is either a plain beast::tcp_stream or an SSL stream over one
// (`tls` says which). Typical use:
//
//   auto up = req.Hijack();
//   if (!up) { ... answer 500 ... }
//   std::visit([&](auto& s) { start_websocket(std::move(*s), std::move(up->request)); },
//              up->stream);
//
// The server's destructor stops the I/O threads; a hijacked connection must
// be finished before the Server is destroyed.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "httpserver/server.h"

namespace httpserver {

using PlainStream = boost::beast::tcp_stream;
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct UpgradedConnection {
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TLSStream>> stream;
  bool tls = false;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::asio::any_io_executor executor;
};

}  // namespace httpserver
