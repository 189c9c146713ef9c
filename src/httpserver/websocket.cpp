#include "httpserver/websocket.h"

#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "httpserver/upgrade.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

bool HeaderHasToken(const Headers& h, std::string_view key, std::string_view token) {
  for (const auto& v : h.Values(key)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (base::EqualFoldASCII(base::TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

// Every member is touched only on the connection's executor, except what
// Wake and Close post there.
template <class Stream>
class wsSession final : public WsConn, public std::enable_shared_from_this<wsSession<Stream>> {
 public:
  wsSession(Stream&& stream, asio::any_io_executor ex, WsOptions opts, WsCallbacks cb)
      : ex_(ex), ws_(std::move(stream)), pingTimer_(ex), writeTimer_(ex), readTimer_(ex),
        opts_(std::move(opts)), cb_(std::move(cb)) {}

  void start(beast::http::request<beast::http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    // The connection keeps its own limits for writes and pongs; the
    // transport's timers stay off except for the handshake when asked.
    auto handshake = opts_.handshakeLimit > std::chrono::nanoseconds::zero()
                         ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.handshakeLimit)
                         : websocket::stream_base::none();
    ws_.set_option(websocket::stream_base::timeout{handshake, websocket::stream_base::none(), false});
    ws_.read_message_max(0);
    std::string proto = opts_.subprotocol;
    ws_.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(beast::http::field::sec_websocket_protocol, proto);
    }));
    req_ = std::move(req);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void Wake() override {
    asio::post(ex_, [weak = this->weak_from_this()] {
      if (auto s = weak.lock()) s->pump();
    });
  }

  void Close() override {
    asio::post(ex_, [weak = this->weak_from_this()] {
      if (auto s = weak.lock()) s->closeNow();
    });
  }

 private:
  void onAccept(beast::error_code ec) {
    req_ = {};
    if (ec) {
      handshakeError_ = base::Error::New(ec.message());
      closeNow();
      return;
    }
    ws_.text(true);
    ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = weak.lock()) s->armReadDeadline();
    });
    opened_ = true;
    if (cb_.onOpen) cb_.onOpen(this->shared_from_this());
    if (closed_) return;
    armReadDeadline();
    armPing();
    readNext();
    pump();
  }

  void readNext() {
    auto self = this->shared_from_this();
    if (opts_.deliverMessages) {
      readBuf_.consume(readBuf_.size());
      ws_.async_read(readBuf_, [self](beast::error_code ec, size_t) {
        if (ec) return self->closeNow();
        if (self->cb_.onMessage) self->cb_.onMessage(beast::buffers_to_string(self->readBuf_.data()));
        if (!self->closed_) self->readNext();
      });
    } else {
      readBuf_.consume(readBuf_.size());
      ws_.async_read_some(readBuf_, 4096, [self](beast::error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->readNext();
      });
    }
  }

  // Starts the next write when none is in flight: a due ping first, then
  // the owner's next message.
  void pump() {
    if (closed_ || !opened_ || inFlight_) return;
    auto self = this->shared_from_this();
    if (pingDue_) {
      pingDue_ = false;
      startWrite();
      ws_.async_ping({}, [self](beast::error_code ec) { self->onWritten(ec); });
      return;
    }
    std::shared_ptr<const std::string> msg = cb_.next ? cb_.next() : nullptr;
    if (!msg) return;
    startWrite();
    ws_.async_write(asio::buffer(*msg), [self, msg](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void startWrite() {
    inFlight_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    armWriteWatchdog();
  }

  // One timer for all writes, re-armed lazily (no timer operation per
  // message): it fires at the deadline of the write in flight when it was
  // armed and, if a later write is in flight by then, waits again for that
  // one's deadline.
  void armWriteWatchdog() {
    if (watchdogArmed_) return;
    watchdogArmed_ = true;
    writeTimer_.expires_at(writeStarted_ + writeLimit());
    writeTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto s = weak.lock();
      if (!s) return;
      s->watchdogArmed_ = false;
      if (ec || s->closed_ || !s->inFlight_) return;
      if (std::chrono::steady_clock::now() >= s->writeStarted_ + s->writeLimit()) {
        if (s->opts_.log) s->opts_.log->Debug("WebSocket 写超时，关闭连接");
        s->closeNow();
        return;
      }
      s->armWriteWatchdog();
    });
  }

  std::chrono::steady_clock::duration writeLimit() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.writeLimit);
  }

  void onWritten(beast::error_code ec) {
    inFlight_ = false;
    if (ec) return closeNow();
    pump();
  }

  void armPing() {
    if (opts_.pingEvery <= std::chrono::nanoseconds::zero()) return;
    pingTimer_.expires_after(opts_.pingEvery);
    pingTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s || s->closed_) return;
      s->pingDue_ = true;
      s->pump();
      s->armPing();
    });
  }

  void armReadDeadline() {
    if (opts_.pongWait <= std::chrono::nanoseconds::zero() || closed_) return;
    readTimer_.expires_after(opts_.pongWait);  // cancels the earlier wait
    readTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->closeNow();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    pingTimer_.cancel();
    writeTimer_.cancel();
    readTimer_.cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    auto onClose = std::move(cb_.onClose);
    // Drop the owner's callbacks so nothing they hold outlives the
    // connection.
    cb_ = {};
    if (onClose) onClose(handshakeError_);
  }

  asio::any_io_executor ex_;
  websocket::stream<Stream> ws_;
  asio::steady_timer pingTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer readTimer_;
  WsOptions opts_;
  WsCallbacks cb_;
  beast::http::request<beast::http::string_body> req_;
  beast::flat_buffer readBuf_;
  base::Error handshakeError_;
  bool opened_ = false;
  bool inFlight_ = false;
  bool watchdogArmed_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
  bool pingDue_ = false;
  bool closed_ = false;
};

}  // namespace

bool ServeWebSocket(Request& r, WsOptions options, WsCallbacks callbacks) {
  auto up = r.Hijack();
  if (!up) return false;
  if (up->buffer.size() != 0 && options.log) {
    // A client speaks only after the handshake answer; bytes sent before it
    // cannot belong to a valid exchange.
    options.log->Debug("WebSocket 握手前收到多余数据，已丢弃", {{"count", up->buffer.size()}});
  }
  std::visit(
      [&](auto& stream) {
        using S = std::remove_reference_t<decltype(*stream)>;
        auto session = std::make_shared<wsSession<S>>(std::move(*stream), up->executor, std::move(options),
                                                      std::move(callbacks));
        asio::post(up->executor, [session, req = std::move(up->request)]() mutable { session->start(std::move(req)); });
      },
      up->stream);
  return true;
}

}  // namespace httpserver
