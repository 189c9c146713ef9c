// The WebSocket layer as the cloud's broker uses it: a real loopback
// connection whose upgrade request is handed to Broker::Attach the way the
// HTTP server hands a connection over (the parsed request, the stream and
// an I/O executor of its own, run by one thread as the server's is), the
// handshake done properly, and then the input as what the controller
// sends. An input is a list of records:
//
//   byte  flags: low 4 bits the opcode, 0x80 FIN, 0x40 raw
//   2     payload length, big-endian (cut to what is left)
//   ...   payload
//
// A record is sent as one masked frame with that opcode and FIN, or, with
// "raw", its payload goes onto the socket as it is (frame headers that
// announce anything, broken masks, bytes between frames). The client then
// stops sending and reads until the server closes or a short time passes.
// Nothing may crash, leak or end the process, and the broker must still
// upgrade the next connection.
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cloud/broker.h"
#include "httpserver/server.h"
#include "httpserver/upgrade.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct World {
  base::LoggerPtr log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
  std::shared_ptr<cloud::Broker> broker = cloud::Broker::New(log);
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread io{[this] { ioc.run(); }};
  uint16_t port = acceptor.local_endpoint().port();
};
World& world() {
  static World* w = new World();  // lives as long as the process
  return *w;
}

std::string frame(uint8_t opcode, bool fin, const uint8_t* p, size_t n) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  }
  const uint8_t key[4] = {0x5a, 0x17, 0xc3, 0x08};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(p[i] ^ key[i % 4]));
  return f;
}

// Connects, sends the upgrade request, hands the accepted connection to the
// broker and reads the 101 answer; false when any step failed.
bool upgrade(World& w, tcp::socket& sock) {
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), w.port}, ec);
  if (ec) return false;
  const std::string req =
      "GET /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: zelvix-device-v1\r\n\r\n";
  asio::write(sock, asio::buffer(req), ec);
  if (ec) return false;

  tcp::socket accepted(w.ioc);
  w.acceptor.accept(accepted, ec);
  if (ec) return false;
  auto up = std::make_unique<httpserver::UpgradedConnection>();
  http::read(accepted, up->buffer, up->request, ec);
  if (ec) return false;
  up->executor = w.ioc.get_executor();
  up->stream = std::make_unique<httpserver::PlainStream>(std::move(accepted));
  httpserver::Request r;
  r.method = "GET";
  r.target = "/connect";
  r.hijacker_ = [&up] { return std::move(up); };
  if (!w.broker->Attach(r, "ctrl-fuzz", "Fuzz")) return false;

  // The 101 answer ends with an empty line; read it byte by byte so that
  // nothing after it is taken.
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (sock.read_some(asio::buffer(&c, 1), ec) != 1 || ec) return false;
    head.push_back(c);
  }
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  asio::io_context ioc;
  tcp::socket sock(ioc);
  if (!upgrade(w, sock)) abort();  // the broker must keep upgrading

  std::string out;
  size_t i = 0;
  while (i < size) {
    const uint8_t flags = data[i++];
    size_t n = 0;
    if (i < size) n = static_cast<size_t>(data[i++]) << 8;
    if (i < size) n |= data[i++];
    if (n > size - i) n = size - i;
    if (flags & 0x40) {
      out.append(reinterpret_cast<const char*>(data + i), n);
    } else {
      out += frame(flags & 0x0F, (flags & 0x80) != 0, data + i, n);
    }
    i += n;
  }
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(out), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // Until the server closes, or 50 ms without anything from it.
  char buf[4096];
  for (;;) {
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) break;
    size_t got = sock.read_some(asio::buffer(buf), ec);
    if (ec || got == 0) break;
  }
  sock.close(ec);
  return 0;
}
