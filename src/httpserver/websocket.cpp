#include "httpserver/websocket.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

// Most bytes one write takes from the owner's queue (a larger message goes
// alone).
constexpr size_t kBatchBytes = 64 * 1024;

// The layer under the WebSocket stream that every byte for the client passes
// through: the frames the session builds for a batch of messages and the
// frames the WebSocket layer writes by itself (the handshake answer, pings,
// pongs, the answer to a close) alike. A write into it completes at once;
// the session sends what collected with flush, one write at a time, so the
// bytes of different frames never interleave on the socket.
template <class Next>
class batchingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit batchingStream(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Called (on the connection's executor) when the WebSocket layer has put
  // bytes into the buffer by itself.
  void onQueued(std::function<void()> f) { onQueued_ = std::move(f); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          beast::error_code ec = failed_;
          size_t n = 0;
          if (!ec) {
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
              asio::const_buffer part(*it);
              pending_.append(static_cast<const char*>(part.data()), part.size());
              n += part.size();
            }
            if (onQueued_) onQueued_();
          }
          asio::post(next_.get_executor(), beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Appends one unmasked text frame holding msg (a server's frames carry
  // no mask).
  void appendTextFrame(std::string_view msg) {
    pending_.push_back(static_cast<char>(0x81));  // FIN, text
    const uint64_t n = msg.size();
    if (n < 126) {
      pending_.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      pending_.push_back(static_cast<char>(126));
      pending_.push_back(static_cast<char>(n >> 8));
      pending_.push_back(static_cast<char>(n & 0xFF));
    } else {
      pending_.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) pending_.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    pending_.append(msg);
  }

  size_t pendingBytes() const { return pending_.size(); }

  // Sends everything collected so far in one write; at most one at a time.
  // On a plain connection the bytes go straight into the socket when it has
  // room for them all, the usual case: then nothing is queued, no
  // completion is dispatched, handler is not called and the result is true.
  // Otherwise (no room, part of it taken, an error, TLS) an asynchronous
  // write sends the rest and calls handler.
  template <class Handler>
  bool flush(Handler&& handler) {
    sending_.swap(pending_);
    pending_.clear();
    size_t sent = 0;
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      auto& sock = next_.socket();
      beast::error_code ec;
      if (!sock.non_blocking()) sock.non_blocking(true, ec);
      if (!ec) sent = sock.write_some(asio::buffer(sending_), ec);
      // An error is left to the asynchronous write, which meets it again
      // and reports it the usual way.
      if (ec) sent = 0;
      if (!ec && sent == sending_.size()) {
        sending_.clear();
        return true;
      }
    }
    flushing_ = true;
    asio::async_write(next_, asio::buffer(sending_.data() + sent, sending_.size() - sent),
                      [this, h = std::forward<Handler>(handler)](beast::error_code ec, size_t) mutable {
                        flushing_ = false;
                        sending_.clear();
                        if (ec) failed_ = ec;
                        h(ec);
                      });
    return false;
  }

  // Before the connection is torn down after a close: what is waiting (the
  // answer to the close) goes out first, when no write is in flight.
  template <class Handler>
  void flushThen(Handler&& handler) {
    if (flushing_ || pending_.empty() || failed_) {
      asio::post(next_.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
      return;
    }
    flush(std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::string pending_;
  std::string sending_;
  bool flushing_ = false;
  beast::error_code failed_;
  std::function<void()> onQueued_;
};

template <class Next>
void teardown(beast::role_type role, batchingStream<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, batchingStream<Next>& s, Handler&& handler) {
  s.flushThen([role, &s, h = std::forward<Handler>(handler)](beast::error_code) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(h));
  });
}

// Every member is touched only on the connection's executor, except what
// Wake and Close post there.
template <class Stream>
class wsSession final : public WsConn, public std::enable_shared_from_this<wsSession<Stream>> {
 public:
  wsSession(Stream&& stream, asio::any_io_executor ex, WsOptions opts, WsCallbacks cb)
      : ex_(ex),
        ws_(batchingStream<Stream>(std::move(stream))),
        pingTimer_(ex),
        writeTimer_(ex),
        readTimer_(ex),
        lingerTimer_(ex),
        opts_(std::move(opts)),
        cb_(std::move(cb)) {}

  void start(beast::http::request<beast::http::string_body> req) {
    ws_.next_layer().onQueued([weak = this->weak_from_this(), ex = ex_] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->pump();
      });
    });
    beast::get_lowest_layer(ws_).expires_never();
    // The connection keeps its own limits for writes and pongs; the
    // transport's timers stay off except for the handshake when asked.
    auto handshake = opts_.handshakeLimit > std::chrono::nanoseconds::zero()
                         ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.handshakeLimit)
                         : websocket::stream_base::none();
    ws_.set_option(websocket::stream_base::timeout{handshake, websocket::stream_base::none(), false});
    ws_.read_message_max(std::max<size_t>(opts_.readMessageMax, 1));
    std::string proto = opts_.subprotocol;
    ws_.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(beast::http::field::sec_websocket_protocol, proto);
    }));
    req_ = std::move(req);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  // At most one wake-up is on its way at a time, and none while the writer
  // lingers (its tick takes what came meanwhile): a busy owner waking the
  // writer for every message costs one flag test each, not a post.
  void Wake() override {
    if (wakeQueued_.exchange(true)) return;
    asio::post(ex_, [weak = this->weak_from_this()] {
      auto s = weak.lock();
      if (!s || s->lingering_) return;
      s->wakeQueued_.store(false);
      s->pump();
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
    if (cb_.onOpen && !guarded([&] { cb_.onOpen(this->shared_from_this()); })) return;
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
        if (self->cb_.onMessage &&
            !self->guarded([&] { self->cb_.onMessage(beast::buffers_to_string(self->readBuf_.data())); })) {
          return;
        }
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

  // Takes what the owner has queued (unless the writer lingers after its
  // last write) and, when no write is in flight, sends everything collected
  // in one write: a due ping, the WebSocket layer's own frames and the
  // owner's messages. The writer lingers only after a batch that took all
  // there was: a full batch is followed by the next one at once.
  void pump() {
    // A batch the socket took at once is done: look again (a full batch is
    // followed by the next at once) unless the writer now lingers.
    while (pumpOnce()) {
    }
  }

  // One batch; true when it went out at once and the writer may go on.
  bool pumpOnce() {
    if (closed_) return false;
    auto& out = ws_.next_layer();
    if (opened_ && pingDue_ && !pinging_) {
      pingDue_ = false;
      pinging_ = true;
      // The ping's bytes land in the buffer and come back here through the
      // layer's hook.
      ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code ec) {
        self->pinging_ = false;
        if (ec) self->closeNow();
      });
    }
    if (opened_ && !lingering_) {
      for (;;) {
        if (out.pendingBytes() >= kBatchBytes) {
          batchFull_ = true;  // more may wait: the next batch goes without lingering
          break;
        }
        std::shared_ptr<const std::string> msg;
        if (cb_.next && !guarded([&] { msg = cb_.next(); })) return false;
        if (!msg) break;
        out.appendTextFrame(*msg);
        batchHasMessages_ = true;
      }
    }
    if (inFlight_ || out.pendingBytes() == 0) return false;
    const bool linger = batchHasMessages_ && !batchFull_ && lingerPeriod() > std::chrono::nanoseconds::zero();
    batchHasMessages_ = batchFull_ = false;
    inFlight_ = true;
    if (out.flush([self = this->shared_from_this(), linger](beast::error_code ec) { self->onWritten(ec, linger); })) {
      inFlight_ = false;
      if (linger) startLinger();
      return !lingering_;
    }
    startWrite();
    return false;
  }

  void startWrite() {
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

  void onWritten(beast::error_code ec, bool linger) {
    inFlight_ = false;
    if (ec) return closeNow();
    if (linger) startLinger();
    pump();
  }

  std::chrono::nanoseconds lingerPeriod() const {
    if (opts_.sharedBatchLinger)
      return std::chrono::nanoseconds(opts_.sharedBatchLinger->load(std::memory_order_relaxed));
    return opts_.batchLinger;
  }

  void startLinger() {
    const auto linger = std::chrono::duration_cast<std::chrono::steady_clock::duration>(lingerPeriod());
    if (!lingering_ && linger > std::chrono::steady_clock::duration::zero()) {
      lingering_ = true;
      // Until the next point of a clock grid of the linger's length, the
      // same grid for every connection: connections that wrote for one
      // broadcast wake together at one timer expiry and write in one run of
      // the I/O thread, instead of each waking it at its own moment.
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      lingerTimer_.expires_at(std::chrono::steady_clock::time_point((now / linger + 1) * linger));
      // A wake-up while the writer lingers would find nothing to do: the
      // tick takes what arrived meanwhile.
      wakeQueued_.store(true);
      lingerTimer_.async_wait([weak = this->weak_from_this()](beast::error_code tec) {
        auto s = weak.lock();
        if (!s || tec) return;
        s->lingering_ = false;
        s->wakeQueued_.store(false);
        s->pump();
      });
    }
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
    lingerTimer_.cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    auto onClose = std::move(cb_.onClose);
    // Drop the owner's callbacks so nothing they hold outlives the
    // connection.
    cb_ = {};
    if (onClose) {
      try {
        onClose(handshakeError_);
      } catch (const std::exception& e) {
        logger()->Error("WebSocket 连接处理异常", {{"err", std::string_view(e.what())}});
      }
    }
  }

  base::LoggerPtr logger() const { return opts_.log ? opts_.log : base::DefaultLogger(); }

  // Runs one of the owner's callbacks. An exception from it (a failed
  // allocation, a fault in the owner) ends this connection only, logged,
  // instead of leaving the I/O loop and ending the process; false then.
  template <class F>
  bool guarded(F&& f) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      logger()->Error("WebSocket 连接处理异常", {{"err", std::string_view(e.what())}});
    } catch (...) {
      logger()->Error("WebSocket 连接处理异常", {{"err", std::string_view("unknown exception")}});
    }
    closeNow();
    return false;
  }

  asio::any_io_executor ex_;
  websocket::stream<batchingStream<Stream>> ws_;
  asio::steady_timer pingTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer readTimer_;
  asio::steady_timer lingerTimer_;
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
  bool pinging_ = false;
  bool lingering_ = false;
  // Set from any thread by Wake; cleared on the executor right before the
  // writer looks at the owner's queue, so a message queued after that look
  // always brings a new wake-up.
  std::atomic<bool> wakeQueued_{false};
  bool batchHasMessages_ = false;
  bool batchFull_ = false;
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
        auto session =
            std::make_shared<wsSession<S>>(std::move(*stream), up->executor, std::move(options), std::move(callbacks));
        asio::post(up->executor, [session, req = std::move(up->request)]() mutable { session->start(std::move(req)); });
      },
      up->stream);
  return true;
}

}  // namespace httpserver
