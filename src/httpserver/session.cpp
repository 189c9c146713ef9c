// The session: one connection's request loop, split in its three steps:
// reading a request (header and body, each under its time limit, the body
// under the request's size limit), dispatching it to a handler on the worker
// pool, and writing the answer. Every failure that deserves an answer goes
// through answerAndClose. Runs on the connection's strand, except while a
// worker owns the connection (serveWhileQuick, with the socket in a
// KeptSocket): the coroutine is then suspended in dispatch and nothing on
// the strand touches the stream.
#include "httpserver/session.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/strings.h"
#include "httpserver/kept_socket.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs fn on the pool and resumes the awaiting coroutine on its own executor
// with true, or at once with false when the pool is full.
template <class Token>
auto asyncRunOnPool(WorkerPool& pool, std::function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [&pool](auto handler, std::function<void()> fn) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool queued = pool.Submit([h, ex, fn = std::move(fn)] {
          fn();
          asio::post(ex, [h]() mutable { std::move (*h)(true); });
        });
        if (!queued) asio::post(ex, [h]() mutable { std::move (*h)(false); });
      },
      token, std::move(fn));
}

template <class Stream>
class Session {
 public:
  Session(SessionEnv env, ConnPtr conn, std::unique_ptr<Stream> stream, std::string remote, bool tls)
      : env_(std::move(env)),
        opts_(env_.opts),
        conn_(std::move(conn)),
        stream_(std::move(stream)),
        socket_(lowest()),
        remote_(std::move(remote)),
        tls_(tls) {}

  asio::awaitable<void> run() {
    conn_->setCloser([this] { socket_.CloseFromOutside(); });
    peerWatch_ = env_.peers.Add(socket_.fd());
    // Requests derive their contexts from the connection's, so that only
    // connections, not requests, register with the server's.
    std::tie(connCtx_, cancelConn_) = base::WithCancel(env_.baseCtx);
    for (;;) {
      if (!co_await awaitRequest()) break;
      if (!env_.conns.StartRequest(conn_)) break;
      ReadOutcome in = co_await readRequest();
      if (in.errStatus != 0) {
        co_await answerAndClose(in.errStatus, in.errText);
        break;
      }
      if (!in.req) break;  // the client went away or was too slow: nobody to answer
      // May serve further requests of the connection on the worker; `in`
      // and the outcome then describe the last of them.
      Dispatched out = co_await dispatch(in);
      if (out.hijacked) {
        hijacked_ = true;
        break;
      }
      if (out.betweenRequests) {
        if (out.close) break;
        continue;
      }
      if (out.errStatus != 0) {
        co_await answerAndClose(out.errStatus, out.errText, out.extraHeaders);
        break;
      }
      if (out.wire.empty()) {
        out.keepAlive = keepAliveAfter(in, out);
        out.wire = serializeResponse(out.resp, in.version, out.keepAlive);
      }
      if (!co_await writeRest(out.wire, out.sent)) break;
      answeredAt_ = std::chrono::steady_clock::now();
      if (in.unreadBody) {
        co_await lingeringClose();
        break;
      }
      if (!out.keepAlive) break;
      first_ = false;
      env_.conns.SetIdle(conn_);
    }
    co_await finish();
  }

 private:
  struct ReadOutcome {
    std::shared_ptr<Request> req;                            // null: close without an answer
    std::shared_ptr<http::request<http::string_body>> head;  // for Hijack
    unsigned version = 11;
    bool keepAlive = false;
    bool unreadBody = false;  // the body was refused: close after answering
    int errStatus = 0;        // answer this plain-text error and close
    std::string errText;
  };

  struct Dispatched {
    BufferedResponse resp;
    bool hijacked = false;
    bool failed = false;  // the handler threw after writing its header
    int errStatus = 0;
    std::string errText;
    std::vector<Headers::Entry> extraHeaders;
    // Set by a worker that wrote the answer itself: the answer's bytes, how
    // many of them are on the socket and whether the connection stays open.
    std::string wire;
    size_t sent = 0;
    bool keepAlive = false;
    // The worker answered in full and gave the connection back between two
    // requests (close: the connection is done).
    bool betweenRequests = false;
    bool close = false;
  };

  using Parser = http::request_parser<http::string_body>;

  static bool quietReadError(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::eof || ec == http::error::end_of_stream ||
           ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
           ec == http::error::partial_message || ec.category() == asio::error::get_ssl_category() ||
           ec == ssl::error::stream_truncated;
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*stream_); }

  // Sets the stream's deadline to the earlier of now+a and now+b (zero
  // durations mean no limit), or none.
  void expireWithin(std::chrono::nanoseconds a, std::chrono::nanoseconds b = std::chrono::nanoseconds::zero()) {
    using std::chrono::nanoseconds;
    nanoseconds d = nanoseconds::zero();
    for (nanoseconds x : {a, b}) {
      if (x > nanoseconds::zero() && (d == nanoseconds::zero() || x < d)) d = x;
    }
    if (d > nanoseconds::zero()) {
      lowest().expires_after(d);
    } else {
      lowest().expires_never();
    }
  }

  // Waits for the first byte of the next request: the first request's header
  // time counts from the accept; a kept-alive connection may idle for the
  // idle limit. False when the connection ended meanwhile.
  asio::awaitable<bool> awaitRequest() {
    if (buf_.size() != 0) {
      requestStart_ = std::chrono::steady_clock::now();
      co_return true;
    }
    if (first_) {
      expireWithin(opts_.readHeaderTimeout, opts_.readTimeout);
    } else {
      expireWithin(opts_.idleTimeout);
    }
    auto [ec, n] = co_await stream_->async_read_some(buf_.prepare(4096), kTuple);
    if (ec) co_return false;
    buf_.commit(n);
    if (!first_) {
      requestStart_ = std::chrono::steady_clock::now();
      quickClient_ = requestStart_ - answeredAt_ <= opts_.keepWorkerFor;
    }
    co_return true;
  }

  // The time left of a limit that started with the request's first byte.
  std::chrono::nanoseconds leftOf(std::chrono::nanoseconds limit) const {
    if (limit <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
    auto left = requestStart_ + limit - std::chrono::steady_clock::now();
    return left > std::chrono::nanoseconds(1) ? left : std::chrono::nanoseconds(1);
  }

  std::unique_ptr<Parser> newParser() const {
    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts_.maxHeaderBytes, UINT32_MAX)));
    // The body's limit depends on the request; it is checked after the header.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    return parser;
  }

  // The request of a parsed header, or the refusal in out.errStatus.
  std::shared_ptr<Request> fromHeader(const Parser& parser, ReadOutcome& out) const {
    const auto& hdr = parser.get();
    auto req = std::make_shared<Request>();
    req->method = std::string(hdr.method_string());
    req->target = std::string(hdr.target());
    req->versionMajor = static_cast<int>(hdr.version() / 10);
    req->versionMinor = static_cast<int>(hdr.version() % 10);
    for (const auto& f : hdr) req->headers.Add(f.name_string(), f.value());
    req->host = std::string(hdr[http::field::host]);
    req->remoteAddr = remote_;
    req->tls = tls_;
    if (!ParseTarget(*req)) {
      out.errStatus = 400;
      out.errText = "400 Bad Request";
      return nullptr;
    }
    if (hdr.version() >= 11 && hdr.count(http::field::host) == 0) {
      out.errStatus = 400;
      out.errText = "400 Bad Request: missing required Host header";
      return nullptr;
    }
    out.version = hdr.version();
    out.keepAlive = hdr.keep_alive();
    return req;
  }

  static bool expectsContinue(const Parser& parser) {
    const auto& hdr = parser.get();
    return beast::iequals(hdr[http::field::expect], "100-continue") && hdr.version() >= 11;
  }

  static void complete(ReadOutcome& out, std::shared_ptr<Request> req, Parser& parser) {
    out.head = std::make_shared<http::request<http::string_body>>(parser.get().base(), std::string());
    if (!out.unreadBody) req->body = std::move(parser.get().body());
    out.req = std::move(req);
  }

  asio::awaitable<ReadOutcome> readRequest() {
    ReadOutcome out;
    auto parser = newParser();
    expireWithin(leftOf(opts_.readHeaderTimeout), leftOf(opts_.readTimeout));
    auto [hec, hn] = co_await http::async_read_header(*stream_, buf_, *parser, kTuple);
    if (hec) {
      if (hec == http::error::header_limit) {
        out.errStatus = 431;
        out.errText = "431 Request Header Fields Too Large";
      } else if (!quietReadError(hec)) {
        out.errStatus = 400;
        out.errText = "400 Bad Request";
      }
      co_return out;
    }
    env_.conns.HeaderDone(conn_);
    auto req = fromHeader(*parser, out);
    if (!req) co_return out;

    // The body, within the request's limit: a declared length beyond it is
    // refused without reading a byte (and without "100 Continue"), a
    // streamed body as soon as it passes the limit. The handler still runs
    // and finds the refusal in bodyErr, so it answers in its own format.
    const uint64_t limit = opts_.bodyLimit ? opts_.bodyLimit(*req) : opts_.maxBodyBytes;
    if (!parser->is_done()) {
      auto declared = parser->content_length();
      if (declared && *declared > limit) {
        req->bodyErr = ErrBodyTooLarge;
        out.unreadBody = true;
      } else {
        parser->body_limit(limit);
        if (expectsContinue(*parser)) {
          expireWithin(opts_.writeTimeout);
          auto [cec, cn] =
              co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
          if (cec) co_return ReadOutcome{};
        }
        expireWithin(leftOf(opts_.readTimeout));
        auto [bec, bn] = co_await http::async_read(*stream_, buf_, *parser, kTuple);
        if (bec == http::error::body_limit) {
          req->bodyErr = ErrBodyTooLarge;
          out.unreadBody = true;
        } else if (bec) {
          if (!quietReadError(bec)) {
            out.errStatus = 400;
            out.errText = "400 Bad Request";
          }
          co_return out;
        }
      }
    }
    lowest().expires_never();
    complete(out, std::move(req), *parser);
    co_return out;
  }

  // A whole, ordinary request from what the buffer holds, without waiting
  // for more; the bytes are taken only when it is one. Anything else (a
  // part of a request, a body still to come, "Expect: 100-continue", a body
  // over its limit, a malformed request) is left for readRequest, which
  // reads and answers it as usual.
  bool parseBuffered(ReadOutcome& out) {
    auto parser = newParser();
    parser->eager(false);  // stop after the header: the body's limit depends on it
    const auto data = buf_.data();
    const char* bytes = static_cast<const char*>(data.data());
    beast::error_code ec;
    size_t used = parser->put(asio::buffer(bytes, data.size()), ec);
    if (ec || !parser->is_header_done()) return false;
    ReadOutcome o;
    auto req = fromHeader(*parser, o);
    if (!req) return false;
    if (!parser->is_done()) {
      const uint64_t limit = opts_.bodyLimit ? opts_.bodyLimit(*req) : opts_.maxBodyBytes;
      auto declared = parser->content_length();
      if (expectsContinue(*parser) || (declared && *declared > limit)) return false;
      parser->body_limit(limit);
      parser->eager(true);
      used += parser->put(asio::buffer(bytes + used, data.size() - used), ec);
      if (ec || !parser->is_done()) return false;
    }
    buf_.consume(used);
    complete(o, std::move(req), *parser);
    out = std::move(o);
    return true;
  }

  // Whether the connection stays open after the answer to in.
  bool keepAliveAfter(const ReadOutcome& in, const Dispatched& out) {
    if (!in.keepAlive || in.unreadBody || out.failed) return false;
    if (base::EqualFoldASCII(out.resp.headers.Get("Connection"), "close")) return false;
    return !env_.conns.ShuttingDown();
  }

  // The request's handler, on the calling worker. Meanwhile the connection
  // is watched so the request's context ends when the client goes away.
  Dispatched runHandler(ReadOutcome& in) {
    Dispatched out;
    auto req = in.req;
    // The request's context ends when the handler returns, when the client
    // goes away meanwhile, or when the server is closed.
    auto [reqCtx, cancelReq] = base::WithCancel(connCtx_);
    req->ctx = reqCtx;
    if (peerWatch_) peerWatch_->Arm(cancelReq);

    // Lets a handler take the connection (WebSocket upgrades). It runs on
    // this worker while the coroutine is suspended, so nothing else touches
    // the stream at that time.
    std::unique_ptr<Stream>* streamSlot = &stream_;
    beast::flat_buffer* bufPtr = &buf_;
    auto head = in.head;
    // Weak, with a flag for "the handler is still running": a copy of the
    // request kept by a handler must neither keep the connection (and its
    // strand) alive past the server nor reach the stream once the
    // connection has moved on.
    std::weak_ptr<Conn> weakConn = conn_;
    auto handlerRunning = std::make_shared<std::atomic<bool>>(true);
    const bool tls = tls_;
    Session* self = this;  // alive while the handler runs
    req->hijacker_ = [streamSlot, bufPtr, head, weakConn, handlerRunning, tls,
                      self]() -> std::unique_ptr<UpgradedConnection> {
      auto conn = weakConn.lock();
      if (!conn || !handlerRunning->load() || !*streamSlot) return nullptr;
      // From here on only the new owner closes the connection, and its own
      // reads see the peer go away.
      conn->setCloser(nullptr);
      self->stopWatchingPeer();
      if (!self->giveBack()) return nullptr;
      auto up = std::make_unique<UpgradedConnection>();
      up->executor = conn->ex;
      up->tls = tls;
      up->buffer = std::move(*bufPtr);
      up->request = std::move(*head);
      up->stream = std::move(*streamSlot);
      return up;
    };

    ResponseRecorder rec;
    try {
      if (opts_.handler) {
        opts_.handler(rec, *req);
      } else {
        NotFound(rec, *req);
      }
    } catch (const std::exception& e) {
      opts_.log->Error("http: panic serving", {{"addr", req->remoteAddr}, {"err", e.what()}});
      out.failed = true;
    } catch (...) {
      opts_.log->Error("http: panic serving", {{"addr", req->remoteAddr}});
      out.failed = true;
    }
    handlerRunning->store(false);
    if (peerWatch_) peerWatch_->Disarm();
    cancelReq();
    req->hijacker_ = nullptr;
    if (req->hijacked_) {
      out.hijacked = true;
      return out;
    }
    if (out.failed && rec.Status() == 0) {
      out.errStatus = 500;
      out.errText = "Internal Server Error\n";
      return out;
    }
    out.resp = rec.Finish(req->method);
    return out;
  }

  // Runs the handler on the worker pool, which may go on serving the
  // connection's next requests (serveWhileQuick).
  asio::awaitable<Dispatched> dispatch(ReadOutcome& in) {
    Dispatched out;
    bool expired = false;
    const auto queuedAt = std::chrono::steady_clock::now();
    const auto maxWait = opts_.maxQueueWait;
    // Named, not a temporary inside the co_await expression: g++ 12
    // mishandles temporaries there.
    std::function<void()> job = [this, &in, &out, &expired, queuedAt, maxWait] {
      if (maxWait > std::chrono::nanoseconds::zero() && std::chrono::steady_clock::now() - queuedAt > maxWait) {
        expired = true;  // waited too long for a free handler
        return;
      }
      out = runHandler(in);
      serveWhileQuick(in, out);
    };
    bool ran = co_await asyncRunOnPool(env_.pool, std::move(job), asio::use_awaitable);
    if (!ran || expired) {
      opts_.log->Warn("http: too many requests in progress, answered 503", {{"addr", in.req->remoteAddr}});
      out = Dispatched{};
      out.errStatus = 503;
      out.errText = "503 Service Unavailable: too many requests in progress";
      out.extraHeaders.emplace_back("Retry-After", "1");
    }
    co_return out;
  }

  // On a plain connection whose client sends each request right after the
  // last answer, the worker that ran the handler keeps the connection: it
  // writes the answer, waits up to keepWorkerFor for the next request and,
  // when that has arrived whole, serves it too, and so on. It gives the
  // connection back (with `in` and `out` describing the last request) as
  // soon as anything is out of the ordinary: a failed or refused request, an
  // answer the socket does not take at once, a client that pauses or sends
  // a request that is not whole yet, another connection's request waiting
  // for a worker with none coming (WorkerPool::HasQueued), or a server
  // shutting down.
  void serveWhileQuick(ReadOutcome& in, Dispatched& out) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      const auto window = opts_.keepWorkerFor;
      if (window <= std::chrono::nanoseconds::zero()) return;
      // Gives the socket back to the I/O thread on the way out, unless a
      // handler took the connection over (its hijack did that already).
      struct reattach {
        Session* s;
        ~reattach() {
          if (s->stream_) s->giveBack();
        }
      } guard{this};
      for (;;) {
        if (!quickClient_ || out.hijacked || out.errStatus != 0 || out.failed || in.unreadBody) return;
        out.keepAlive = keepAliveAfter(in, out);
        if (!out.keepAlive || !socket_.Take()) return;
        out.wire = serializeResponse(out.resp, in.version, true);
        if (!socket_.SendNow(out.wire, out.sent)) {
          out.betweenRequests = out.close = true;
          return;
        }
        if (out.sent < out.wire.size()) return;  // the coroutine writes the rest
        answeredAt_ = std::chrono::steady_clock::now();
        first_ = false;
        env_.conns.SetIdle(conn_);
        out.betweenRequests = true;
        if (!socket_.ReadWithin(buf_, window, [this] { return env_.pool.HasQueued(); })) return;
        requestStart_ = std::chrono::steady_clock::now();
        if (!env_.conns.StartRequest(conn_)) {
          out.close = true;
          return;
        }
        ReadOutcome next;
        if (!parseBuffered(next)) return;
        env_.conns.HeaderDone(conn_);
        in = std::move(next);
        out = runHandler(in);
      }
    }
  }

  // Whoever owns the socket: the descriptor is closed by the socket (this
  // coroutine, or the stream's own time limits), so its number is used
  // only while the socket is known to be open.
  void stopWatchingPeer() {
    if (!peerWatch_) return;  // never watched, or handed over
    env_.peers.Remove(peerWatch_, socket_.fd(), socket_.Open());
    peerWatch_.reset();
  }

  // Hands a kept socket back to the I/O thread; false when that failed
  // (the socket is closed then, so the watch goes with it).
  bool giveBack() {
    if (socket_.GiveBack()) return true;
    stopWatchingPeer();
    return false;
  }

  // The answer's bytes: status line, the handler's headers (Connection set
  // from keepAlive) and the body.
  static std::string serializeResponse(BufferedResponse& resp, unsigned version, bool keepAlive) {
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(resp.status));
    res.version(version);
    for (const auto& [k, v] : resp.headers.Entries()) {
      if (base::EqualFoldASCII(k, "Connection")) continue;
      res.insert(k, v);
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(resp.body);
    http::serializer<false, http::string_body> sr{res};
    std::string wire;
    wire.reserve(256 + res.body().size());
    beast::error_code ec;
    while (!ec && !sr.is_done()) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        size_t n = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          wire.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    return wire;
  }

  // Writes wire from sent on, under the write limit.
  asio::awaitable<bool> writeRest(const std::string& wire, size_t sent) {
    if (sent >= wire.size()) co_return true;
    expireWithin(opts_.writeTimeout);
    auto [wec, wn] = co_await asio::async_write(*stream_, asio::buffer(wire.data() + sent, wire.size() - sent), kTuple);
    lowest().expires_never();
    co_return !wec;
  }

  // A plain-text error answer; the connection closes after it.
  asio::awaitable<void> answerAndClose(int status, std::string_view text,
                                       const std::vector<Headers::Entry>& extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += text;
    expireWithin(opts_.writeTimeout);
    co_await asio::async_write(*stream_, asio::buffer(out.data(), out.size()), kTuple);
    lowest().expires_never();
  }

  // After answering a request whose body was not read, the client may still
  // be sending it. Closing at once would make the kernel reset the
  // connection, and a reset can destroy the answer before the client reads
  // it; so stop sending, then read and drop what still comes, for a short,
  // bounded time.
  asio::awaitable<void> lingeringClose() {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    lowest().expires_after(kLingerTime);
    std::array<char, 16384> sink;
    size_t total = 0;
    while (total < kLingerBytes) {
      auto [rec, n] = co_await lowest().async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
    lowest().expires_never();
  }

  asio::awaitable<void> finish() {
    conn_->setCloser(nullptr);
    stopWatchingPeer();
    if (cancelConn_) cancelConn_();
    if (!hijacked_) {
      boost::system::error_code ec;
      if constexpr (std::is_same_v<Stream, TLSStream>) {
        if (lowest().socket().is_open()) {
          lowest().expires_after(std::chrono::seconds(1));
          co_await stream_->async_shutdown(kTuple);
        }
      }
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      lowest().socket().close(ec);
    }
    env_.conns.Remove(conn_);
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  static constexpr auto kLingerTime = std::chrono::seconds(2);
  static constexpr size_t kLingerBytes = 4 << 20;

  const SessionEnv env_;
  const ServerOptions& opts_;
  ConnPtr conn_;
  std::unique_ptr<Stream> stream_;
  // Who owns the socket: the strand, or a worker that keeps the connection.
  KeptSocket socket_;
  const std::string remote_;
  const bool tls_;
  beast::flat_buffer buf_;
  bool first_ = true;
  bool hijacked_ = false;
  std::chrono::steady_clock::time_point requestStart_ = std::chrono::steady_clock::now();
  // When the last answer was written, and whether the request after it came
  // within keepWorkerFor (the worker then keeps the connection).
  std::chrono::steady_clock::time_point answeredAt_ = std::chrono::steady_clock::now();
  bool quickClient_ = false;
  PeerWatcher::WatchPtr peerWatch_;
  base::ContextPtr connCtx_;
  base::CancelFunc cancelConn_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> ServeConnection(SessionEnv env, ConnPtr conn, std::unique_ptr<Stream> stream, std::string remote,
                                      bool tls) {
  Session<Stream> sess(std::move(env), std::move(conn), std::move(stream), std::move(remote), tls);
  // clang-tidy 14 reads the coroutine's suspension as a second use of the
  // arguments moved into the session above.
  co_await sess.run();  // NOLINT(bugprone-use-after-move)
}

template asio::awaitable<void> ServeConnection<PlainStream>(SessionEnv, ConnPtr, std::unique_ptr<PlainStream>,
                                                            std::string, bool);
template asio::awaitable<void> ServeConnection<TLSStream>(SessionEnv, ConnPtr, std::unique_ptr<TLSStream>, std::string,
                                                          bool);

}  // namespace httpserver
