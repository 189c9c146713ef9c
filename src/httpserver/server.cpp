// Server: accepting connections and the server's life (Serve, Shutdown,
// Close). Each accepted connection is one coroutine on its own strand of
// the I/O context: the TLS handshake when the server has TLS, then the
// session (httpserver/session.h), which runs each request's handler on the
// worker pool (httpserver/worker_pool.h).
//
// Locks: Listener::State's, the connection table's (httpserver/connections.h)
// and this file's (the I/O threads) are each taken alone; a connection's
// closer lock is held while its socket closes, which takes the KeptSocket's.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "httpserver/connections.h"
#include "httpserver/listener_state.h"
#include "httpserver/peer_watcher.h"
#include "httpserver/session.h"
#include "httpserver/tls.h"
#include "httpserver/upgrade.h"
#include "httpserver/worker_pool.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        pool(static_cast<size_t>(std::max(0, opts.maxHandlers)),
             static_cast<size_t>(std::max(0, opts.maxQueuedRequests))),
        conns({opts.maxConnections, opts.maxConnectionsPerSource, opts.admitLocalBeyondCap}) {
    if (!opts.log) opts.log = base::DefaultLogger();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    baseCtx = ctx;
    cancelBase = cancel;
  }

  ServerOptions opts;
  base::ContextPtr baseCtx;
  base::CancelFunc cancelBase;
  WorkerPool pool;
  Connections conns;
  std::atomic<bool> inShutdown{false};
  base::Mutex mu;
  std::vector<std::thread> ioThreads GUARDED_BY(mu);
  // Loaded by the first Serve, before its acceptor starts; read by the
  // sessions it accepts.
  std::shared_ptr<ssl::context> tlsCtx;
  PeerWatcher peers;

  // Declared last: destroyed first, so coroutine frames still queued in it
  // are destroyed while everything above is alive.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  SessionEnv env() { return SessionEnv{opts, conns, pool, peers, baseCtx}; }

  void startIO() {
    base::MutexLock lk(mu);
    if (!ioThreads.empty()) return;
    work.emplace(ioc.get_executor());
    int n = opts.ioThreads < 1 ? 1 : opts.ioThreads;
    for (int i = 0; i < n; ++i) ioThreads.emplace_back([this] { runIO(); });
  }

  // An exception that leaves a completion handler ends that handler's
  // operation (and with it, as a rule, its connection), logged; the loop
  // goes on serving everyone else instead of ending the process.
  void runIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        opts.log->Error("I/O 线程处理异常", {{"err", std::string_view(e.what())}});
      } catch (...) {
        opts.log->Error("I/O 线程处理异常", {{"err", std::string_view("unknown exception")}});
      }
    }
  }

  asio::awaitable<base::Error> acceptLoop(std::shared_ptr<tcp::acceptor> acc);
  asio::awaitable<void> session(tcp::socket sock);
};

asio::awaitable<base::Error> Server::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acc) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (inShutdown.load()) co_return ErrServerClosed;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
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
      co_return base::Errorf("accept: %s", LowerFirst(ec.message()));
    }
    backoff = std::chrono::milliseconds(5);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string() : FormatEndpoint(ep);
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>();
  conn->ex = sock.get_executor();
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    conn->source = addr.to_string();
    conn->local = addr.is_loopback();
  }
  if (!conns.Add(conn)) co_return;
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
      conns.Remove(conn);
      co_return;
    }
    beast::get_lowest_layer(*stream).expires_never();
    co_await ServeConnection(env(), std::move(conn), std::move(stream), std::move(remote), true);
  } else {
    auto stream = std::make_unique<PlainStream>(std::move(sock));
    co_await ServeConnection(env(), std::move(conn), std::move(stream), std::move(remote), false);
  }
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  Close();
  impl_->pool.StopAndWait();
  impl_->conns.WaitEmpty(std::chrono::seconds(2));
  impl_->work.reset();
  impl_->ioc.stop();
  std::vector<std::thread> threads;
  {
    base::MutexLock lk(impl_->mu);
    threads.swap(impl_->ioThreads);
  }
  for (auto& t : threads) t.join();
}

base::Error Server::Serve(std::shared_ptr<Listener> l) {
  auto* im = impl_.get();
  if (im->inShutdown.load()) return ErrServerClosed;
  if (im->opts.tls && !im->tlsCtx) {
    auto ctx = NewServerTLSContext(*im->opts.tls);
    if (!ctx.ok()) return ctx.error();
    im->tlsCtx = *ctx;
  }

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
  if (!im->conns.AddAcceptor(acc)) {
    acc->close(ec);
    return ErrServerClosed;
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
  asio::co_spawn(im->ioc, im->acceptLoop(acc), [&done](std::exception_ptr ep, base::Error err) {
    if (ep) err = base::Error::New("accept loop failed");
    done.set_value(err);
  });
  base::Error err = fut.get();
  {
    std::lock_guard lk(l->state_->mu);
    l->state_->onClose = nullptr;
    l->state_->closed = true;
  }
  im->conns.RemoveAcceptor(acc);
  acc->close(ec);
  return err;
}

base::Error Server::Shutdown(const base::ContextPtr& ctx) {
  auto* im = impl_.get();
  im->inShutdown = true;
  im->conns.BeginShutdown(false);
  return im->conns.WaitClosed(ctx);
}

size_t Server::ConnectionCount() const { return impl_->conns.Count(); }

size_t Server::QueuedRequests() const { return impl_->pool.Queued(); }

void Server::Close() {
  auto* im = impl_.get();
  im->inShutdown = true;
  im->conns.BeginShutdown(true);
  im->cancelBase();
}

}  // namespace httpserver
