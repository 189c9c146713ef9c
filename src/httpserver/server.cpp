// Listener and Server: the socket side of the HTTP server.
//
// Each connection is one coroutine on its own strand of the I/O context. It
// reads a request (the header under the header timeout, the body without a
// limit in time), hands the request to the worker pool, waits for the
// handler to return, writes the buffered response and loops for the next
// request while the connection is kept alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpserver/upgrade.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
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

// ---------------------------------------------------------------------------
// Worker pool: runs handlers. It starts a thread whenever no worker is
// waiting, so a handler that blocks for seconds never delays another
// request; a thread idle for a minute ends. The state is shared with the
// threads so a thread finishing after the pool is gone touches nothing freed.

class WorkerPool {
 public:
  WorkerPool() : st_(std::make_shared<State>()) {}
  ~WorkerPool() { StopAndWait(); }

  void Submit(std::function<void()> task) {
    std::unique_lock lk(st_->mu);
    st_->tasks.push_back(std::move(task));
    if (st_->tasks.size() <= st_->waiting) {
      st_->cv.notify_one();
      return;
    }
    ++st_->threads;
    lk.unlock();
    std::thread([st = st_] { run(st); }).detach();
  }

  // Lets queued and running tasks finish, then waits for every thread.
  void StopAndWait() {
    std::unique_lock lk(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
    st_->done.wait(lk, [&] { return st_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<std::function<void()>> tasks;
    size_t waiting = 0;
    size_t threads = 0;
    bool stop = false;
  };

  static void run(const std::shared_ptr<State>& st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (!st->tasks.empty()) {
        auto task = std::move(st->tasks.front());
        st->tasks.pop_front();
        lk.unlock();
        task();
        task = nullptr;
        lk.lock();
        continue;
      }
      if (st->stop) break;
      ++st->waiting;
      bool woke = st->cv.wait_for(lk, std::chrono::seconds(60), [&] { return !st->tasks.empty() || st->stop; });
      --st->waiting;
      if (!woke) break;
    }
    --st->threads;
    st->done.notify_all();
  }

  std::shared_ptr<State> st_;
};

// Runs fn on the pool and resumes the awaiting coroutine on its own executor.
template <class Token>
auto asyncRunOnPool(WorkerPool& pool, std::function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, std::function<void()> fn) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool.Submit([h, ex, fn = std::move(fn)] {
          fn();
          asio::post(ex, [h]() mutable { std::move (*h)(); });
        });
      },
      token, std::move(fn));
}

}  // namespace

// ---------------------------------------------------------------------------
// Listener

struct Listener::State {
  std::mutex mu;
  int fd = -1;  // guarded by mu; -1 once taken by a server or closed
  bool closed = false;
  bool v6 = false;
  std::string addr;
  uint16_t port = 0;
  std::function<void()> onClose;  // set while a server accepts on it
};

Listener::~Listener() { Close(); }

std::string Listener::Addr() const { return state_->addr; }
uint16_t Listener::Port() const { return state_->port; }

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
        return base::Errorf("listen tcp %s: lookup %s: %s", addr, host, lowerFirst(ec.message()));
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
  for (const auto& ep : candidates) {
    tcp::acceptor acc(ioc);
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastErr = base::Errorf("listen tcp %s: socket: %s", addr, lowerFirst(ec.message()));
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && dualStack) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      lastErr = base::Errorf("listen tcp %s: bind: %s", addr, lowerFirst(ec.message()));
      if (dualStack && ec == asio::error::address_in_use) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = base::Errorf("listen tcp %s: listen: %s", addr, lowerFirst(ec.message()));
      continue;
    }
    auto local = acc.local_endpoint(ec);
    auto l = std::shared_ptr<Listener>(new Listener());
    l->state_ = std::make_shared<Listener::State>();
    l->state_->v6 = ep.address().is_v6();
    l->state_->addr = formatEndpoint(local);
    l->state_->port = local.port();
    l->state_->fd = acc.release(ec);
    if (ec) return base::Errorf("listen tcp %s: %s", addr, ec.message());
    return l;
  }
  return lastErr;
}

// ---------------------------------------------------------------------------
// Server

namespace {

enum class ConnState { kIdle, kActive };

struct Conn {
  asio::any_io_executor ex;
  ConnState state = ConnState::kIdle;  // guarded by Server::Impl::mu

  // Closes the socket; run on ex only. Cleared when the session ends or a
  // handler takes the connection over.
  void setCloser(std::function<void()> fn) {
    std::lock_guard lk(mu);
    closer = std::move(fn);
  }
  void closeNow() {
    std::lock_guard lk(mu);
    if (closer) closer();
  }

 private:
  std::mutex mu;
  std::function<void()> closer;  // guarded by mu
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {
    if (!opts.log) opts.log = base::DefaultLogger();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    baseCtx = ctx;
    cancelBase = cancel;
  }

  ServerOptions opts;
  base::ContextPtr baseCtx;
  base::CancelFunc cancelBase;
  WorkerPool pool;

  std::mutex mu;
  std::condition_variable connsChanged;
  std::set<std::shared_ptr<Conn>> conns;               // guarded by mu
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // guarded by mu
  bool shuttingDown = false;                           // guarded by mu
  std::atomic<bool> inShutdown{false};
  std::vector<std::thread> ioThreads;                  // guarded by mu
  std::shared_ptr<ssl::context> tlsCtx;

  // Declared last: destroyed first, so coroutine frames still queued in it
  // are destroyed while everything above is alive.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void startIO() {
    std::lock_guard lk(mu);
    if (!ioThreads.empty()) return;
    work.emplace(ioc.get_executor());
    int n = opts.ioThreads < 1 ? 1 : opts.ioThreads;
    for (int i = 0; i < n; ++i) ioThreads.emplace_back([this] { ioc.run(); });
  }

  bool addConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (shuttingDown) return false;
    conns.insert(c);
    return true;
  }

  void removeConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    connsChanged.notify_all();
  }

  // Marks c active; false when the server is shutting down and c was idle
  // (it is then being closed).
  bool setActive(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (shuttingDown) return false;
    c->state = ConnState::kActive;
    return true;
  }

  void setIdle(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    c->state = ConnState::kIdle;
    connsChanged.notify_all();
  }

  static void closeOn(const std::shared_ptr<Conn>& c) {
    asio::post(c->ex, [c] { c->closeNow(); });
  }

  void closeAcceptors() {
    std::vector<std::shared_ptr<tcp::acceptor>> accs;
    {
      std::lock_guard lk(mu);
      accs = acceptors;
    }
    for (auto& a : accs) {
      asio::post(a->get_executor(), [a] {
        boost::system::error_code ec;
        a->close(ec);
      });
    }
  }

  base::Error loadTLS() {
    const auto& t = *opts.tls;
    auto certPEM = base::ReadFile(t.certFile);
    if (!certPEM.ok()) return certPEM.error();
    auto keyPEM = base::ReadFile(t.keyFile);
    if (!keyPEM.ok()) return keyPEM.error();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code ec;
    ctx->use_certificate_chain(asio::buffer(*certPEM), ec);
    if (ec) return base::Errorf("tls: failed to load certificate %s: %s", t.certFile, ec.message());
    ctx->use_private_key(asio::buffer(*keyPEM), ssl::context::pem, ec);
    if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
      return base::Error::New("tls: private key does not match public key");
    }
    if (ec) return base::Errorf("tls: failed to load private key %s: %s", t.keyFile, ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      ERR_clear_error();
      return base::Error::New("tls: private key does not match public key");
    }
    static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_select_cb(
        ctx->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, kALPN, sizeof kALPN, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    tlsCtx = ctx;
    return {};
  }

  asio::awaitable<base::Error> acceptLoop(std::shared_ptr<tcp::acceptor> acc);
  asio::awaitable<void> session(tcp::socket sock);
  template <class Stream>
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn, std::unique_ptr<Stream> stream,
                                  std::string remote, bool tls);
};

namespace {

template <class Stream>
tcp::socket& lowestSocket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Stream>
asio::awaitable<void> writeRaw(Stream& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text.data(), text.size()), kTuple);
}

std::string simpleResponse(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Watches a connection while its handler runs and ends the request's
// context when the client goes away (closes or resets the connection), so
// long operations can stop early. It never consumes bytes: it waits for the
// socket to become readable and then asks the kernel whether the peer shut
// its side down; bytes that arrive meanwhile (a pipelined request) stay for
// the next read, and from then on the check is repeated on a short timer.
// Everything here runs on the connection's strand.
struct PeerWatch {
  base::CancelFunc cancel;      // ends the request's context
  bool stopped = false;
  tcp::socket* sock = nullptr;  // cleared by stop
  std::optional<asio::steady_timer> timer;

  // Ends watching; the pending wait completes later and touches nothing.
  void stop() {
    if (stopped) return;
    stopped = true;
    if (sock) {
      boost::system::error_code ec;
      sock->cancel(ec);
      sock = nullptr;
    }
    if (timer) timer->cancel();
  }
};

bool peerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

asio::awaitable<void> watchPeer(std::shared_ptr<PeerWatch> w) {
  if (w->stopped || !w->sock) co_return;
  auto [ec] = co_await w->sock->async_wait(tcp::socket::wait_read, kTuple);
  if (w->stopped) co_return;
  w->timer.emplace(w->sock->get_executor());
  for (;;) {
    if (w->stopped) co_return;
    if (ec || peerGone(w->sock->native_handle())) {
      w->cancel();
      co_return;
    }
    w->timer->expires_after(std::chrono::milliseconds(200));
    co_await w->timer->async_wait(kTuple);
    if (w->stopped) co_return;
  }
}

}  // namespace

asio::awaitable<base::Error> Server::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acc) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (inShutdown.load()) co_return ErrServerClosed;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // Out of descriptors or a client gave up: wait a little and go on.
        opts.log->Error("http: Accept error", {{"err", ec.message()}});
        asio::steady_timer t(acc->get_executor(), backoff);
        co_await t.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return base::Error::New("accept: use of closed network connection");
      }
      co_return base::Errorf("accept: %s", lowerFirst(ec.message()));
    }
    backoff = std::chrono::milliseconds(5);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string() : formatEndpoint(ep);
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>();
  conn->ex = sock.get_executor();
  if (!addConn(conn)) co_return;
  if (tlsCtx) {
    auto stream = std::make_unique<TLSStream>(std::move(sock), *tlsCtx);
    if (opts.readHeaderTimeout > std::chrono::nanoseconds::zero()) {
      beast::get_lowest_layer(*stream).expires_after(opts.readHeaderTimeout);
    }
    TLSStream* raw = stream.get();
    conn->setCloser([raw] {
      boost::system::error_code e;
      beast::get_lowest_layer(*raw).socket().close(e);
    });
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, kTuple);
    if (hec) {
      conn->setCloser(nullptr);
      removeConn(conn);
      co_return;
    }
    beast::get_lowest_layer(*stream).expires_never();
    co_await serveConn(conn, std::move(stream), remote, true);
  } else {
    auto stream = std::make_unique<PlainStream>(std::move(sock));
    co_await serveConn(conn, std::move(stream), remote, false);
  }
}

template <class Stream>
asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<Conn> conn, std::unique_ptr<Stream> stream,
                                              std::string remote, bool tls) {
  Stream* raw = stream.get();
  conn->setCloser([raw] {
    boost::system::error_code e;
    beast::get_lowest_layer(*raw).socket().close(e);
  });
  auto& lowest = beast::get_lowest_layer(*stream);
  const bool hdrLimit = opts.readHeaderTimeout > std::chrono::nanoseconds::zero();
  beast::flat_buffer buf;
  bool first = true;
  bool hijacked = false;
  for (;;) {
    // Wait for the first byte of the next request. The first request's
    // header time counts from the accept; later ones from their first byte.
    if (buf.size() == 0) {
      if (first && hdrLimit) {
        lowest.expires_after(opts.readHeaderTimeout);
      } else if (!first && opts.idleTimeout > std::chrono::nanoseconds::zero()) {
        lowest.expires_after(opts.idleTimeout);
      } else {
        lowest.expires_never();
      }
      auto [ec, n] = co_await stream->async_read_some(buf.prepare(4096), kTuple);
      if (ec) break;
      buf.commit(n);
    }
    if (!setActive(conn)) break;
    if (hdrLimit && !first) lowest.expires_after(opts.readHeaderTimeout);
    else if (!hdrLimit) lowest.expires_never();

    auto parser = std::make_unique<http::request_parser<http::string_body>>();
    parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    parser->body_limit(opts.maxBodyBytes);
    auto [hec, hn] = co_await http::async_read_header(*stream, buf, *parser, kTuple);
    if (hec) {
      if (hec == http::error::header_limit) {
        { const std::string answer = simpleResponse(431, "431 Request Header Fields Too Large"); co_await writeRaw(*stream, answer); }
      } else if (hec != beast::error::timeout && hec != asio::error::eof && hec != http::error::end_of_stream &&
                 hec != asio::error::operation_aborted && hec != asio::error::connection_reset &&
                 hec != http::error::partial_message && hec.category() != asio::error::get_ssl_category() &&
                 hec != ssl::error::stream_truncated) {
        { const std::string answer = simpleResponse(400, "400 Bad Request"); co_await writeRaw(*stream, answer); }
      }
      break;
    }
    lowest.expires_never();
    auto& hdr = parser->get();
    if (!parser->is_done()) {
      auto expect = hdr[http::field::expect];
      if (beast::iequals(expect, "100-continue") && hdr.version() >= 11) {
        co_await writeRaw(*stream, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      auto [bec, bn] = co_await http::async_read(*stream, buf, *parser, kTuple);
      if (bec) {
        if (bec == http::error::body_limit) {
          { const std::string answer = simpleResponse(413, "413 Request Entity Too Large"); co_await writeRaw(*stream, answer); }
        } else if (bec != asio::error::eof && bec != http::error::end_of_stream &&
                   bec != http::error::partial_message && bec != asio::error::operation_aborted &&
                   bec != asio::error::connection_reset) {
          { const std::string answer = simpleResponse(400, "400 Bad Request"); co_await writeRaw(*stream, answer); }
        }
        break;
      }
    }

    http::request<http::string_body> msg = parser->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->versionMajor = static_cast<int>(msg.version() / 10);
    req->versionMinor = static_cast<int>(msg.version() % 10);
    for (const auto& f : msg) req->headers.Add(f.name_string(), f.value());
    req->host = std::string(msg[http::field::host]);
    req->remoteAddr = remote;
    req->tls = tls;
    // The request's context ends when the handler returns, when the client
    // goes away meanwhile, or when the server is closed.
    auto [reqCtx, cancelReq] = base::WithCancel(baseCtx);
    req->ctx = reqCtx;
    auto watch = std::make_shared<PeerWatch>();
    watch->cancel = cancelReq;
    watch->sock = &lowestSocket(*stream);
    if (!ParseTarget(*req)) {
      { const std::string answer = simpleResponse(400, "400 Bad Request"); co_await writeRaw(*stream, answer); }
      break;
    }
    if (msg.version() >= 11 && msg.count(http::field::host) == 0) {
      { const std::string answer = simpleResponse(400, "400 Bad Request: missing required Host header"); co_await writeRaw(*stream, answer); }
      break;
    }
    req->body = std::move(msg.body());
    bool keepAlive = msg.keep_alive();

    // Lets a handler take the connection (WebSocket upgrades). It runs on a
    // worker thread while this coroutine is suspended below, so nothing else
    // touches the stream at that time.
    std::unique_ptr<Stream>* streamSlot = &stream;
    beast::flat_buffer* bufPtr = &buf;
    auto msgCopy = std::make_shared<http::request<http::string_body>>(msg.base(), std::string());
    req->hijacker_ = [streamSlot, bufPtr, msgCopy, conn, tls, watch]() -> std::unique_ptr<UpgradedConnection> {
      if (!*streamSlot) return nullptr;
      // The watcher's wait on the socket must be gone before the new owner
      // uses it; stopping it is a strand operation.
      std::promise<void> stopped;
      asio::post(conn->ex, [&stopped, watch] {
        watch->stop();
        stopped.set_value();
      });
      stopped.get_future().wait();
      conn->setCloser(nullptr);
      auto up = std::make_unique<UpgradedConnection>();
      up->executor = conn->ex;
      up->tls = tls;
      up->buffer = std::move(*bufPtr);
      up->request = std::move(*msgCopy);
      up->stream = std::move(*streamSlot);
      return up;
    };

    auto rec = std::make_shared<ResponseRecorder>();
    const Handler& handler = opts.handler;
    auto log = opts.log;
    bool failed = false;
    // Named, not a temporary inside the co_await expression: g++ 12
    // mishandles temporaries there.
    std::function<void()> job = [&handler, rec, req, log, &failed] {
      try {
        if (handler) {
          handler(*rec, *req);
        } else {
          NotFound(*rec, *req);
        }
      } catch (const std::exception& e) {
        log->Error("http: panic serving", {{"addr", req->remoteAddr}, {"err", e.what()}});
        failed = true;
      } catch (...) {
        log->Error("http: panic serving", {{"addr", req->remoteAddr}});
        failed = true;
      }
    };
    asio::co_spawn(conn->ex, watchPeer(watch), asio::detached);
    co_await asyncRunOnPool(pool, std::move(job), asio::use_awaitable);
    watch->stop();
    cancelReq();
    req->hijacker_ = nullptr;
    if (req->hijacked_) {
      hijacked = true;
      break;
    }
    if (failed && rec->Status() == 0) {
      { const std::string answer = simpleResponse(500, "Internal Server Error\n"); co_await writeRaw(*stream, answer); }
      break;
    }

    BufferedResponse resp = rec->Finish(req->method);
    {
      std::lock_guard lk(mu);
      if (shuttingDown) keepAlive = false;
    }
    if (base::EqualFoldASCII(resp.headers.Get("Connection"), "close") || failed) keepAlive = false;
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(resp.status));
    res.version(msg.version());
    for (const auto& [k, v] : resp.headers.Entries()) {
      if (base::EqualFoldASCII(k, "Connection")) continue;
      res.insert(k, v);
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(resp.body);
    auto [wec, wn] = co_await http::async_write(*stream, res, kTuple);
    if (wec || !keepAlive) break;
    first = false;
    setIdle(conn);
  }

  conn->setCloser(nullptr);
  if (!hijacked) {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      if (lowestSocket(*stream).is_open()) {
        lowest.expires_after(std::chrono::seconds(1));
        co_await stream->async_shutdown(kTuple);
      }
    }
    lowestSocket(*stream).shutdown(tcp::socket::shutdown_send, ec);
    lowestSocket(*stream).close(ec);
  }
  removeConn(conn);
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  Close();
  impl_->pool.StopAndWait();
  {
    std::unique_lock lk(impl_->mu);
    impl_->connsChanged.wait_for(lk, std::chrono::seconds(2), [&] { return impl_->conns.empty(); });
  }
  impl_->work.reset();
  impl_->ioc.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    threads.swap(impl_->ioThreads);
  }
  for (auto& t : threads) t.join();
}

base::Error Server::Serve(std::shared_ptr<Listener> l) {
  auto* im = impl_.get();
  if (im->inShutdown.load()) return ErrServerClosed;
  if (im->opts.tls && !im->tlsCtx) RETURN_IF_ERROR(im->loadTLS());

  int fd;
  bool v6;
  {
    std::lock_guard lk(l->state_->mu);
    if (l->state_->closed || l->state_->fd < 0) {
      return base::Error::New("accept: use of closed network connection");
    }
    fd = l->state_->fd;
    l->state_->fd = -1;
    v6 = l->state_->v6;
  }
  im->startIO();
  auto acc = std::make_shared<tcp::acceptor>(im->ioc);
  boost::system::error_code ec;
  acc->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Errorf("accept: %s", ec.message());
  }
  {
    std::lock_guard lk(im->mu);
    if (im->shuttingDown) {
      acc->close(ec);
      return ErrServerClosed;
    }
    im->acceptors.push_back(acc);
  }
  {
    std::lock_guard lk(l->state_->mu);
    if (l->state_->closed) {
      acc->close(ec);
    } else {
      l->state_->onClose = [acc] {
        asio::post(acc->get_executor(), [acc] {
          boost::system::error_code e;
          acc->close(e);
        });
      };
    }
  }

  std::promise<base::Error> done;
  auto fut = done.get_future();
  asio::co_spawn(im->ioc, im->acceptLoop(acc),
                 [&done](std::exception_ptr ep, base::Error err) {
                   if (ep) err = base::Error::New("accept loop failed");
                   done.set_value(err);
                 });
  base::Error err = fut.get();
  {
    std::lock_guard lk(l->state_->mu);
    l->state_->onClose = nullptr;
    l->state_->closed = true;
  }
  {
    std::lock_guard lk(im->mu);
    std::erase(im->acceptors, acc);
  }
  acc->close(ec);
  return err;
}

base::Error Server::Shutdown(const base::ContextPtr& ctx) {
  auto* im = impl_.get();
  im->inShutdown = true;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lk(im->mu);
    im->shuttingDown = true;
    for (const auto& c : im->conns) {
      if (c->state == ConnState::kIdle) idle.push_back(c);
    }
  }
  im->closeAcceptors();
  for (const auto& c : idle) Impl::closeOn(c);

  // Connections that finish their request from now on close themselves;
  // close those that become idle in between as well.
  std::unique_lock lk(im->mu);
  for (;;) {
    if (im->conns.empty()) return {};
    if (ctx && ctx->Done()) return ctx->Err();
    std::vector<std::shared_ptr<Conn>> nowIdle;
    for (const auto& c : im->conns) {
      if (c->state == ConnState::kIdle) nowIdle.push_back(c);
    }
    lk.unlock();
    for (const auto& c : nowIdle) Impl::closeOn(c);
    lk.lock();
    im->connsChanged.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void Server::Close() {
  auto* im = impl_.get();
  im->inShutdown = true;
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(im->mu);
    im->shuttingDown = true;
    all.assign(im->conns.begin(), im->conns.end());
  }
  im->closeAcceptors();
  for (const auto& c : all) Impl::closeOn(c);
  im->cancelBase();
}

}  // namespace httpserver
