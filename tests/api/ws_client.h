// A small blocking WebSocket client for tests and benchmarks of /ws: every
// operation runs the client's own I/O context for at most the given time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace testws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class Client {
 public:
  using Header = std::pair<std::string, std::string>;

  // Connects to 127.0.0.1:port and upgrades `target`. protocols: the
  // Sec-WebSocket-Protocol offer (empty: none).
  bool Connect(uint16_t port, const std::string& target = "/ws", const std::string& protocols = "zelvix-v1",
               std::vector<Header> headers = {}, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    beast::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep, ec);
    if (ec) {
      error_ = ec.message();
      return false;
    }
    ws_.set_option(websocket::stream_base::decorator([protocols, headers](websocket::request_type& req) {
      if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    bool done = false;
    ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(done, limit)) {
      error_ = "handshake timed out";
      return false;
    }
    if (ec) {
      error_ = ec.message();
      return false;
    }
    return true;
  }

  // The next text message, or nullopt on a closed connection or time-out
  // (closed() tells which).
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    startRead();
    const bool done = runUntil(readDone_, limit);
    reading_ = false;
    if (!done) return std::nullopt;
    if (readError_) {
      closed_ = true;
      error_ = readError_.message();
      return std::nullopt;
    }
    return beast::buffers_to_string(buf_.data());
  }

  // Reads messages until pred accepts one (returned) or the limit passes.
  template <class Pred>
  std::optional<std::string> ReadUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = Read(left);
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
    }
  }

  bool Write(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    beast::error_code ec;
    bool done = false;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return runUntil(done, limit) && !ec;
  }

  void Close() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

  // Bytes straight onto the socket, past the WebSocket layer (frames a
  // well-behaved client would never send).
  bool WriteRaw(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    beast::error_code ec;
    bool done = false;
    asio::async_write(ws_.next_layer(), asio::buffer(bytes), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return runUntil(done, limit) && !ec;
  }

  // The code of the close frame the server sent (0 when none came).
  int CloseCode() const { return ws_.reason().code; }

  // Before Connect: a small receive buffer, so a client that stops reading
  // backs up into the server after little data.
  void LimitReceiveBuffer(int bytes) {
    beast::error_code ec;
    ws_.next_layer().open(asio::ip::tcp::v4(), ec);
    ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  }

  // Sends a ping; a pong, whenever a later Read meets it, sets pongSeen().
  bool Ping(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongSeen_ = true;
    });
    beast::error_code ec;
    bool done = false;
    ws_.async_ping({}, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    return runUntil(done, limit) && !ec;
  }
  bool pongSeen() const { return pongSeen_; }
  // Waits until the pong has come (true) or the limit passes; the read that
  // meets it stays pending for the next Read, so a message that arrives
  // first is not lost.
  bool AwaitPong(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (pongSeen_) return true;
    startRead();
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pongSeen_ && !readDone_ && std::chrono::steady_clock::now() < deadline) ioc_.run_one_until(deadline);
    return pongSeen_;
  }

  const websocket::response_type& response() const { return response_; }
  bool closed() const { return closed_; }
  const std::string& error() const { return error_; }

 private:
  // Starts reading the next message unless a read is already under way.
  void startRead() {
    if (reading_) return;
    reading_ = true;
    readDone_ = false;
    buf_.clear();
    ws_.async_read(buf_, [this](beast::error_code e, size_t) {
      readError_ = e;
      readDone_ = true;
    });
  }

  // Runs the context until done or the limit; an unfinished operation is
  // cancelled by closing the socket (the client is unusable afterwards).
  bool runUntil(bool& done, std::chrono::milliseconds limit) {
    ioc_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_until(deadline);
    }
    if (done) return true;
    beast::error_code ec;
    ws_.next_layer().cancel(ec);
    ws_.next_layer().close(ec);
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(200));
    return false;
  }

  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  websocket::response_type response_;
  beast::flat_buffer buf_;
  bool reading_ = false;  // a read is under way (or done and not yet taken)
  bool readDone_ = false;
  beast::error_code readError_;
  bool closed_ = false;
  bool pongSeen_ = false;
  std::string error_;
};

// One frame with the payload length in its shortest form; a client's frame
// is masked (with a fixed key), a server's is not.
inline std::string RawFrame(uint8_t opcode, bool fin, std::string_view payload, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t maskBit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// The header alone of a binary frame announcing n payload bytes: 14 bytes
// when masked (the 64-bit length and the key), 10 when not.
inline std::string AnnouncingHeader(uint64_t n, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(0x82));
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | 127));
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  if (masked) f.append("\x11\x22\x33\x44", 4);
  return f;
}

// A text message of limit bytes in 64 KiB fragments, none of them final,
// then one more byte: a message that never ends, cut where a reader that
// takes at most limit bytes per message must give up.
inline std::vector<std::string> EndlessMessage(size_t limit, bool masked = true) {
  const std::string chunk(64 * 1024, 'x');
  std::vector<std::string> parts;
  std::string batch;
  size_t sent = 0;
  while (sent < limit) {
    size_t n = std::min(chunk.size(), limit - sent);
    batch += RawFrame(sent == 0 ? 0x1 : 0x0, false, std::string_view(chunk).substr(0, n), masked);
    sent += n;
    if (batch.size() >= (1u << 20)) parts.push_back(std::move(batch)), batch.clear();
  }
  batch += RawFrame(0x0, false, "x", masked);
  parts.push_back(std::move(batch));
  return parts;
}

// Sends the 14-byte header announcing 2^36 bytes (endless: the endless
// fragmented message of limit bytes and one instead) to a server, then
// reads until the server closes; the close code it sent, 0 when none came
// or the connection stayed open.
inline int SendOversized(Client& c, bool endless, size_t limit,
                         std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  if (!endless) {
    if (!c.WriteRaw(AnnouncingHeader(uint64_t(1) << 36))) return 0;
  } else {
    for (const auto& part : EndlessMessage(limit)) {
      if (!c.WriteRaw(part)) break;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!c.Read(left)) break;
  }
  return c.closed() ? c.CloseCode() : 0;
}

}  // namespace testws
