// Listener and Server: the socket side of the HTTP server.
//
// Each connection is one coroutine on its own strand of the I/O context. It
// reads a request (the header and the body under their time limits, the body
// under its size limit), hands the request to the worker pool, waits for the
// handler to return, writes the buffered response under the write limit and
// loops for the next request while the connection is kept alive.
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
#include <limits>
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
#include "base/thread_annotations.h"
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
// Worker pool: runs handlers. Up to maxThreads run at once (0: no cap); a
// thread is started whenever no worker is waiting and the cap allows, so a
// handler that blocks for seconds never delays another request while there
// is room. Beyond the cap up to maxQueued tasks wait; Submit refuses more.
// A thread idle for a minute ends. The state is shared with the threads so a
// thread finishing after the pool is gone touches nothing freed.

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxQueued) : st_(std::make_shared<State>()) {
    st_->maxThreads = maxThreads;
    st_->maxQueued = maxQueued;
  }
  ~WorkerPool() { StopAndWait(); }

  // False when the pool is full (or no thread can be started at all).
  bool Submit(std::function<void()> task) {
    base::UniqueLock lk(st_->mu);
    const bool capped = st_->maxThreads != 0 && st_->threads >= st_->maxThreads;
    if (capped && st_->tasks.size() >= st_->waiting + st_->maxQueued) return false;
    st_->tasks.push_back(std::move(task));
    if (st_->tasks.size() <= st_->waiting) {
      st_->cv.notify_one();
      return true;
    }
    if (capped) return true;  // waits for a running handler to finish
    ++st_->threads;
    try {
      std::thread([st = st_] { run(st); }).detach();
    } catch (const std::system_error&) {
      --st_->threads;
      if (st_->threads == 0) {
        st_->tasks.pop_back();
        return false;
      }
    }
    return true;
  }

  // Lets queued and running tasks finish, then waits for every thread.
  void StopAndWait() {
    base::UniqueLock lk(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
    while (st_->threads != 0) st_->done.wait(lk.native());
  }

 private:
  struct State {
    base::Mutex mu;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<std::function<void()>> tasks GUARDED_BY(mu);
    size_t waiting GUARDED_BY(mu) = 0;
    size_t threads GUARDED_BY(mu) = 0;
    bool stop GUARDED_BY(mu) = false;
    size_t maxThreads = 0;  // set before any thread starts
    size_t maxQueued = 0;
  };

  static void run(const std::shared_ptr<State>& st) {
    base::UniqueLock lk(st->mu);
    for (;;) {
      if (!st->tasks.empty()) {
        auto task = std::move(st->tasks.front());
        st->tasks.pop_front();
        lk.Unlock();
        task();
        task = nullptr;
        lk.Lock();
        continue;
      }
      if (st->stop) break;
      ++st->waiting;
      bool woke = st->cv.wait_for(lk.native(), std::chrono::seconds(60), [&]() REQUIRES(st->mu) {
        return !st->tasks.empty() || st->stop;
      });
      --st->waiting;
      if (!woke) break;
    }
    --st->threads;
    st->done.notify_all();
  }

  std::shared_ptr<State> st_;
};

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
  // Since when the connection waits for a request; guarded by
  // Server::Impl::mu.
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  bool evicted = false;  // guarded by Server::Impl::mu; being closed to make room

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
  explicit Impl(ServerOptions o)
      : opts(std::move(o)), pool(static_cast<size_t>(std::max(0, opts.maxHandlers)),
                                 static_cast<size_t>(std::max(0, opts.maxQueuedRequests))) {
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

  // Registers a new connection. At the connection cap the connection that
  // has waited longest for a request makes room (a kept-alive client simply
  // connects again); when every connection is busy the new one is refused.
  bool addConn(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> evict;
    {
      std::lock_guard lk(mu);
      if (shuttingDown) return false;
      if (opts.maxConnections > 0 && conns.size() >= static_cast<size_t>(opts.maxConnections)) {
        for (const auto& o : conns) {
          if (o->state == ConnState::kIdle && !o->evicted && (!evict || o->idleSince < evict->idleSince)) evict = o;
        }
        if (!evict) return false;
        evict->evicted = true;
      }
      conns.insert(c);
    }
    if (evict) closeOn(evict);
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
    c->idleSince = std::chrono::steady_clock::now();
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

  template <class Stream>
  class Session;

  asio::awaitable<base::Error> acceptLoop(std::shared_ptr<tcp::acceptor> acc);
  asio::awaitable<void> session(tcp::socket sock);
  template <class Stream>
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn, std::unique_ptr<Stream> stream,
                                  std::string remote, bool tls);
};

namespace {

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

// One connection's request loop, split in its three steps: reading a
// request (header and body, each under its time limit, the body under the
// request's size limit), dispatching it to a handler on the worker pool, and
// writing the answer. Every failure that deserves an answer goes through
// answerAndClose. Runs on the connection's strand.
template <class Stream>
class Server::Impl::Session {
 public:
  Session(Impl& im, std::shared_ptr<Conn> conn, std::unique_ptr<Stream> stream, std::string remote, bool tls)
      : im_(im), opts_(im.opts), conn_(std::move(conn)), stream_(std::move(stream)), remote_(std::move(remote)),
        tls_(tls) {}

  asio::awaitable<void> run() {
    Stream* raw = stream_.get();
    conn_->setCloser([raw] {
      boost::system::error_code e;
      beast::get_lowest_layer(*raw).socket().close(e);
    });
    for (;;) {
      if (!co_await awaitRequest()) break;
      if (!im_.setActive(conn_)) break;
      ReadOutcome in = co_await readRequest();
      if (in.errStatus != 0) {
        co_await answerAndClose(in.errStatus, in.errText);
        break;
      }
      if (!in.req) break;  // the client went away or was too slow: nobody to answer
      Dispatched out = co_await dispatch(in);
      if (out.hijacked) {
        hijacked_ = true;
        break;
      }
      if (out.errStatus != 0) {
        co_await answerAndClose(out.errStatus, out.errText, out.extraHeaders);
        break;
      }
      bool keepAlive = in.keepAlive && !in.unreadBody && !out.failed;
      {
        std::lock_guard lk(im_.mu);
        if (im_.shuttingDown) keepAlive = false;
      }
      if (base::EqualFoldASCII(out.resp.headers.Get("Connection"), "close")) keepAlive = false;
      if (!co_await writeResponse(out.resp, in.version, keepAlive)) break;
      if (in.unreadBody) {
        co_await lingeringClose();
        break;
      }
      if (!keepAlive) break;
      first_ = false;
      im_.setIdle(conn_);
    }
    co_await finish();
  }

 private:
  struct ReadOutcome {
    std::shared_ptr<Request> req;  // null: close without an answer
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
  };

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
    if (!first_) requestStart_ = std::chrono::steady_clock::now();
    co_return true;
  }

  // The time left of a limit that started with the request's first byte.
  std::chrono::nanoseconds leftOf(std::chrono::nanoseconds limit) const {
    if (limit <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
    auto left = requestStart_ + limit - std::chrono::steady_clock::now();
    return left > std::chrono::nanoseconds(1) ? left : std::chrono::nanoseconds(1);
  }

  asio::awaitable<ReadOutcome> readRequest() {
    ReadOutcome out;
    auto parser = std::make_unique<http::request_parser<http::string_body>>();
    parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts_.maxHeaderBytes, UINT32_MAX)));
    // The body's limit depends on the request; it is checked after the header.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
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
    auto& hdr = parser->get();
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
      co_return out;
    }
    if (hdr.version() >= 11 && hdr.count(http::field::host) == 0) {
      out.errStatus = 400;
      out.errText = "400 Bad Request: missing required Host header";
      co_return out;
    }
    out.version = hdr.version();
    out.keepAlive = hdr.keep_alive();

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
        if (beast::iequals(hdr[http::field::expect], "100-continue") && hdr.version() >= 11) {
          expireWithin(opts_.writeTimeout);
          auto [cec, cn] = co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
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
    out.head = std::make_shared<http::request<http::string_body>>(hdr.base(), std::string());
    if (!out.unreadBody) req->body = std::move(parser->get().body());
    out.req = std::move(req);
    co_return out;
  }

  // Runs the handler on the worker pool. Meanwhile the connection is
  // watched so the request's context ends when the client goes away.
  asio::awaitable<Dispatched> dispatch(ReadOutcome& in) {
    Dispatched out;
    auto req = in.req;
    // The request's context ends when the handler returns, when the client
    // goes away meanwhile, or when the server is closed.
    auto [reqCtx, cancelReq] = base::WithCancel(im_.baseCtx);
    req->ctx = reqCtx;
    auto watch = std::make_shared<PeerWatch>();
    watch->cancel = cancelReq;
    watch->sock = &lowest().socket();

    // Lets a handler take the connection (WebSocket upgrades). It runs on a
    // worker thread while this coroutine is suspended below, so nothing else
    // touches the stream at that time.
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
    req->hijacker_ = [streamSlot, bufPtr, head, weakConn, handlerRunning, tls,
                      watch]() -> std::unique_ptr<UpgradedConnection> {
      auto conn = weakConn.lock();
      if (!conn || !handlerRunning->load() || !*streamSlot) return nullptr;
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
      up->request = std::move(*head);
      up->stream = std::move(*streamSlot);
      return up;
    };

    auto rec = std::make_shared<ResponseRecorder>();
    const Handler& handler = opts_.handler;
    auto log = opts_.log;
    bool failed = false;
    bool expired = false;
    const auto queuedAt = std::chrono::steady_clock::now();
    const auto maxWait = opts_.maxQueueWait;
    // Named, not a temporary inside the co_await expression: g++ 12
    // mishandles temporaries there.
    std::function<void()> job = [&handler, rec, req, log, &failed, &expired, queuedAt, maxWait] {
      if (maxWait > std::chrono::nanoseconds::zero() && std::chrono::steady_clock::now() - queuedAt > maxWait) {
        expired = true;  // waited too long for a free handler
        return;
      }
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
    asio::co_spawn(conn_->ex, watchPeer(watch), asio::detached);
    bool ran = co_await asyncRunOnPool(im_.pool, std::move(job), asio::use_awaitable);
    handlerRunning->store(false);
    watch->stop();
    cancelReq();
    req->hijacker_ = nullptr;
    if (req->hijacked_) {
      out.hijacked = true;
      co_return out;
    }
    if (!ran || expired) {
      opts_.log->Warn("http: too many requests in progress, answered 503", {{"addr", req->remoteAddr}});
      out.errStatus = 503;
      out.errText = "503 Service Unavailable: too many requests in progress";
      out.extraHeaders.emplace_back("Retry-After", "1");
      co_return out;
    }
    if (failed && rec->Status() == 0) {
      out.errStatus = 500;
      out.errText = "Internal Server Error\n";
      co_return out;
    }
    out.failed = failed;
    out.resp = rec->Finish(req->method);
    co_return out;
  }

  asio::awaitable<bool> writeResponse(BufferedResponse& resp, unsigned version, bool keepAlive) {
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(resp.status));
    res.version(version);
    for (const auto& [k, v] : resp.headers.Entries()) {
      if (base::EqualFoldASCII(k, "Connection")) continue;
      res.insert(k, v);
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(resp.body);
    expireWithin(opts_.writeTimeout);
    auto [wec, wn] = co_await http::async_write(*stream_, res, kTuple);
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
    im_.removeConn(conn_);
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  static constexpr auto kLingerTime = std::chrono::seconds(2);
  static constexpr size_t kLingerBytes = 4 << 20;

  Impl& im_;
  const ServerOptions& opts_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Stream> stream_;
  const std::string remote_;
  const bool tls_;
  beast::flat_buffer buf_;
  bool first_ = true;
  bool hijacked_ = false;
  std::chrono::steady_clock::time_point requestStart_ = std::chrono::steady_clock::now();
};

template <class Stream>
asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<Conn> conn, std::unique_ptr<Stream> stream,
                                              std::string remote, bool tls) {
  Session<Stream> sess(*this, std::move(conn), std::move(stream), std::move(remote), tls);
  co_await sess.run();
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

size_t Server::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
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
