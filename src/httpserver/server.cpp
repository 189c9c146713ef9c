// Listener and Server: the socket side of the HTTP server.
//
// Each connection is one coroutine on its own strand of the I/O context. It
// reads a request (the header and the body under their time limits, the body
// under its size limit), hands the request to the worker pool, waits for the
// handler to return, writes the buffered response under the write limit and
// loops for the next request while the connection is kept alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
#include <unordered_map>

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

// ECDHE with AES-GCM or ChaCha20-Poly1305, strongest-first as widely
// recommended for servers that still serve TLS 1.2 clients.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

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
    st_->queued.store(st_->tasks.size(), std::memory_order_relaxed);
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

  // Whether tasks wait for a thread right now (read without the lock).
  bool HasQueued() const { return st_->queued.load(std::memory_order_relaxed) != 0; }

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
    std::atomic<size_t> queued{0};  // tasks.size(), written under mu
    size_t maxThreads = 0;  // set before any thread starts
    size_t maxQueued = 0;
  };

  static void run(const std::shared_ptr<State>& st) {
    base::UniqueLock lk(st->mu);
    for (;;) {
      if (!st->tasks.empty()) {
        auto task = std::move(st->tasks.front());
        st->tasks.pop_front();
        st->queued.store(st->tasks.size(), std::memory_order_relaxed);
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

// ---------------------------------------------------------------------------
// Peer watcher: ends a request's context when its client goes away (closes
// or resets the connection, or shuts down its sending half) while the
// handler runs, so long operations can stop early. One thread sleeps on an
// epoll set holding every connection's socket, each for the peer's hang-up
// only: bytes that arrive (a pipelined request) neither wake it nor are
// consumed. A connection's socket joins the set once, when it is accepted;
// a request only arms and disarms its connection's watch, without a system
// call, so the worker that owns a connection can do both.

class PeerWatcher {
 public:
  // One connection's watch.
  class Watch {
   public:
    // Watches for the request now running: cancel runs once, on the
    // watcher's thread, when the peer goes away before Disarm, or at once
    // when it went away already.
    void Arm(base::CancelFunc cancel) {
      {
        base::MutexLock lk(mu_);
        if (!gone_) {
          cancel_ = std::move(cancel);
          return;
        }
      }
      cancel();
    }
    // A cancel already under way may still be running; ending a context
    // twice is harmless.
    void Disarm() {
      base::MutexLock lk(mu_);
      cancel_ = nullptr;
    }

   private:
    friend class PeerWatcher;
    void peerGone() {
      base::CancelFunc cancel;
      {
        base::MutexLock lk(mu_);
        gone_ = true;
        cancel = std::move(cancel_);
        cancel_ = nullptr;
      }
      if (cancel) cancel();
    }

    base::Mutex mu_;
    bool gone_ GUARDED_BY(mu_) = false;
    base::CancelFunc cancel_ GUARDED_BY(mu_);
  };
  using WatchPtr = std::shared_ptr<Watch>;

  PeerWatcher() = default;
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;
  ~PeerWatcher() {
    std::thread t;
    {
      base::MutexLock lk(mu_);
      if (!started()) return;
      t = std::move(thread_);
    }
    uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      t.detach();  // cannot happen for an eventfd nobody reads; a join would hang
      return;
    }
    t.join();
    ::close(stopFd_);
    ::close(epollFd_);
  }

  // Watches fd until Remove; nullptr when it cannot be watched (its
  // requests then run unwatched, as in-memory ones do).
  WatchPtr Add(int fd) {
    base::MutexLock lk(mu_);
    if (!started() && !start()) return nullptr;
    const uint64_t id = next_++;
    epoll_event ev{};
    // Edge-triggered: one event when the peer goes; the watch keeps it.
    ev.events = EPOLLRDHUP | EPOLLET;  // EPOLLHUP and EPOLLERR come anyway
    ev.data.u64 = id;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
    auto w = std::make_shared<Watch>();
    watches_.emplace(id, w);
    ids_.emplace(w.get(), id);
    return w;
  }

  // Before fd is closed or handed over; open false when it was closed
  // already (the kernel then dropped it from the set, and its number may
  // belong to another socket by now).
  void Remove(const WatchPtr& w, int fd, bool open) {
    if (!w) return;
    base::MutexLock lk(mu_);
    auto it = ids_.find(w.get());
    if (it == ids_.end()) return;
    if (open) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(it->second);
    ids_.erase(it);
  }

 private:
  bool started() const REQUIRES(mu_) { return thread_.joinable(); }

  bool start() REQUIRES(mu_) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return false;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // ids start at 1
    if (stopFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev) != 0) return closeFds();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return closeFds();
    }
    return true;
  }

  bool closeFds() REQUIRES(mu_) {
    if (stopFd_ >= 0) ::close(stopFd_);
    ::close(epollFd_);
    stopFd_ = epollFd_ = -1;
    return false;
  }

  void run() {
    const int epollFd = epollFd_;  // written before the thread started
    std::array<epoll_event, 32> events;
    for (;;) {
      int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[static_cast<size_t>(i)].data.u64;
        if (id == 0) return;
        WatchPtr w;
        {
          base::MutexLock lk(mu_);
          auto it = watches_.find(id);
          if (it == watches_.end()) continue;  // removed meanwhile
          w = it->second;
        }
        w->peerGone();
      }
    }
  }

  base::Mutex mu_;
  int epollFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, WatchPtr> watches_ GUARDED_BY(mu_);
  std::unordered_map<const Watch*, uint64_t> ids_ GUARDED_BY(mu_);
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

// kIdle: waiting for a request (the first, or the next on a kept-alive
// connection); kHeader: a request has begun but its header is not complete;
// kBusy: the header is in, so the request is being read, run or answered.
// Only kBusy connections are safe from eviction: a client that trickles a
// header costs a connection but gives no work to finish.
enum class ConnState { kIdle, kHeader, kBusy };

struct Conn {
  asio::any_io_executor ex;
  // The peer's address (an IPv4-mapped address in its IPv4 form) and
  // whether it is this machine; set before the connection is registered.
  std::string source;
  bool local = false;
  ConnState state = ConnState::kIdle;  // guarded by Server::Impl::mu
  // Since when the connection is in its state; guarded by Server::Impl::mu.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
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
  std::unordered_map<std::string, int> perSource;      // guarded by mu; open connections per source
  size_t evictedCount = 0;                             // guarded by mu
  std::unordered_map<std::string, int> evictedBySource;  // guarded by mu
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // guarded by mu
  bool shuttingDown = false;                           // guarded by mu
  std::atomic<bool> inShutdown{false};
  std::vector<std::thread> ioThreads;                  // guarded by mu
  std::shared_ptr<ssl::context> tlsCtx;
  PeerWatcher peers;

  // Declared last: destroyed first, so coroutine frames still queued in it
  // are destroyed while everything above is alive.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void startIO() {
    std::lock_guard lk(mu);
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

  // Registers a new connection. A source at its own cap, and then the
  // server at its cap, make room by closing the connection of that source
  // (or of anybody) that has been waiting longest without a request in
  // progress: idle between requests or still sending a header. A kept-alive
  // client simply connects again; one that trickles headers loses the
  // connection it was wasting. When nothing can be closed the new
  // connection is refused, except that a local caller, when the server
  // admits local callers, gets in beyond the server's cap. Local callers
  // (the machine itself, or a reverse proxy on it) have no per-source cap.
  bool addConn(const std::shared_ptr<Conn>& c) {
    std::vector<std::shared_ptr<Conn>> evict;
    {
      std::lock_guard lk(mu);
      if (shuttingDown) return false;
      auto oldestWaiting = [&](const std::string* source) {
        std::shared_ptr<Conn> best;
        for (const auto& o : conns) {
          if (o->state == ConnState::kBusy || o->evicted) continue;
          if (source && o->source != *source) continue;
          if (!best || o->since < best->since) best = o;
        }
        return best;
      };
      int& fromSource = perSource[c->source];
      if (!c->local && opts.maxConnectionsPerSource > 0 && fromSource - evictedOf(c->source) >= opts.maxConnectionsPerSource) {
        auto o = oldestWaiting(&c->source);
        if (!o) {
          if (fromSource == 0) perSource.erase(c->source);
          return false;
        }
        o->evicted = true;
        evict.push_back(o);
      }
      if (opts.maxConnections > 0 && conns.size() - evictedCount >= static_cast<size_t>(opts.maxConnections) &&
          evict.empty()) {
        if (auto o = oldestWaiting(nullptr)) {
          o->evicted = true;
          evict.push_back(o);
        } else if (!(c->local && opts.admitLocalBeyondCap)) {
          if (fromSource == 0) perSource.erase(c->source);
          return false;
        }
      }
      for (const auto& o : evict) ++evictedCount, ++evictedBySource[o->source];
      ++fromSource;
      conns.insert(c);
    }
    for (const auto& o : evict) closeOn(o);
    return true;
  }

  // Connections of source being closed to make room (they still count in
  // conns and perSource until their coroutine ends).
  int evictedOf(const std::string& source) const {
    auto it = evictedBySource.find(source);
    return it == evictedBySource.end() ? 0 : it->second;
  }

  void removeConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (conns.erase(c) != 0) {
      if (c->evicted) {
        --evictedCount;
        if (--evictedBySource[c->source] == 0) evictedBySource.erase(c->source);
      }
      if (--perSource[c->source] == 0) perSource.erase(c->source);
    }
    connsChanged.notify_all();
  }

  // Marks c as reading a request's header; false when the server is
  // shutting down (c is then being closed, or closes after this request).
  bool startRequest(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (shuttingDown) return false;
    c->state = ConnState::kHeader;
    c->since = std::chrono::steady_clock::now();
    return true;
  }

  // The request's header is in: from now on the connection has work under
  // way and is not closed to make room.
  void headerDone(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    c->state = ConnState::kBusy;
  }

  void setIdle(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    c->state = ConnState::kIdle;
    c->since = std::chrono::steady_clock::now();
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
    // TLS 1.2 only with forward-secret key exchange and authenticated
    // encryption, in our order rather than the client's (TLS 1.3 suites
    // are all of that kind and stay as the library has them).
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTLS12Ciphers) != 1) {
      ERR_clear_error();
      return base::Error::New("tls: no usable cipher suite");
    }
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
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    conn->source = addr.to_string();
    conn->local = addr.is_loopback();
  }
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
// answerAndClose. Runs on the connection's strand, except while a worker
// owns the connection (serveWhileQuick): the coroutine is then suspended in
// dispatch and nothing on the strand touches the stream.
template <class Stream>
class Server::Impl::Session {
 public:
  Session(Impl& im, std::shared_ptr<Conn> conn, std::unique_ptr<Stream> stream, std::string remote, bool tls)
      : im_(im), opts_(im.opts), conn_(std::move(conn)), stream_(std::move(stream)), remote_(std::move(remote)),
        tls_(tls) {}

  asio::awaitable<void> run() {
    boost::system::error_code ec;
    fd_ = lowest().socket().native_handle();
    protocol_ = lowest().socket().local_endpoint(ec).protocol();
    conn_->setCloser([this] { closeFromOutside(); });
    peerWatch_ = im_.peers.Add(fd_);
    // Requests derive their contexts from the connection's, so that only
    // connections, not requests, register with the server's.
    std::tie(connCtx_, cancelConn_) = base::WithCancel(im_.baseCtx);
    for (;;) {
      if (!co_await awaitRequest()) break;
      if (!im_.startRequest(conn_)) break;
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
    im_.headerDone(conn_);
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
    std::lock_guard lk(im_.mu);
    return !im_.shuttingDown;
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
      if (!self->attachToIO()) return nullptr;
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
    bool ran = co_await asyncRunOnPool(im_.pool, std::move(job), asio::use_awaitable);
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
  // a request that is not whole yet, other connections' requests waiting for
  // a worker, or a server shutting down.
  void serveWhileQuick(ReadOutcome& in, Dispatched& out) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      const auto window = opts_.keepWorkerFor;
      if (window <= std::chrono::nanoseconds::zero()) return;
      const int fd = fd_;
      // Gives the socket back to the I/O thread on the way out, unless a
      // handler took the connection over (its hijack did that already).
      struct reattach {
        Session* s;
        ~reattach() {
          if (s->stream_) s->attachToIO();
        }
      } guard{this};
      for (;;) {
        if (!quickClient_ || out.hijacked || out.errStatus != 0 || out.failed || in.unreadBody) return;
        out.keepAlive = keepAliveAfter(in, out);
        if (!out.keepAlive || !detachFromIO()) return;
        out.wire = serializeResponse(out.resp, in.version, true);
        if (!sendNow(fd, out.wire, out.sent)) {
          out.betweenRequests = out.close = true;
          return;
        }
        if (out.sent < out.wire.size()) return;  // the coroutine writes the rest
        answeredAt_ = std::chrono::steady_clock::now();
        first_ = false;
        im_.setIdle(conn_);
        out.betweenRequests = true;
        if (!readNextWithin(fd, window)) return;
        requestStart_ = std::chrono::steady_clock::now();
        if (!im_.startRequest(conn_)) {
          out.close = true;
          return;
        }
        ReadOutcome next;
        if (!parseBuffered(next)) return;
        im_.headerDone(conn_);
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
    bool open;
    {
      base::MutexLock lk(ownerMu_);
      open = detached_ || lowest().socket().is_open();
    }
    im_.peers.Remove(peerWatch_, fd_, open);
    peerWatch_.reset();
  }

  // Shutdown, Close and the connection cap end a connection through this,
  // on its strand. While a worker owns the socket it is only shut down (the
  // worker's next call fails and gives the connection back); otherwise it
  // is closed, which also ends the coroutine's pending operation.
  void closeFromOutside() {
    base::MutexLock lk(ownerMu_);
    if (detached_) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    boost::system::error_code ec;
    lowest().socket().close(ec);
  }

  // While a worker owns the connection its socket leaves the I/O thread's
  // epoll set: otherwise every request's bytes would wake that thread as
  // well as the worker. False when the socket was closed meanwhile.
  bool detachFromIO() {
    base::MutexLock lk(ownerMu_);
    if (detached_) return true;
    boost::system::error_code ec;
    lowest().socket().release(ec);
    detached_ = !ec;
    if (detached_) {
      // Reads block for a slice at most; sends never block (MSG_DONTWAIT).
      // Asio makes the socket non-blocking again when it next waits on it.
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
      timeval slice{0, static_cast<suseconds_t>(kReadSlice.count() / 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    }
    return detached_;
  }

  // False when the socket could not be registered again (it is then
  // closed, and the connection's next operation fails).
  bool attachToIO() {
    base::MutexLock lk(ownerMu_);
    if (!detached_) return true;
    detached_ = false;
    boost::system::error_code ec;
    lowest().socket().assign(protocol_, fd_, ec);
    if (!ec) return true;
    im_.peers.Remove(peerWatch_, fd_, true);
    ::close(fd_);
    return false;
  }

  // Sends what the socket takes of wire from sent on, without waiting;
  // false when the connection failed.
  static bool sendNow(int fd, std::string_view wire, size_t& sent) {
    while (sent < wire.size()) {
      ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  }

  // Waits up to window for bytes of the next request (unless some are in
  // the buffer already) and takes what has arrived into the buffer; false
  // when none came (or the connection ended: the coroutine's next read
  // tells which), or when other connections' requests wait for a worker
  // (looked at every kReadSlice).
  bool readNextWithin(int fd, std::chrono::nanoseconds window) {
    if (buf_.size() != 0) return true;  // a pipelined request came with the last one
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
      if (im_.pool.HasQueued() || std::chrono::steady_clock::now() >= deadline) return false;
      // Blocking for at most a slice (detachFromIO made it so): one system
      // call when the request comes, as for a thread that reads its
      // connection itself.
      auto room = buf_.prepare(16384);
      ssize_t n = ::recv(fd, room.data(), room.size(), 0);
      if (n > 0) {
        buf_.commit(static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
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
    im_.removeConn(conn_);
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // How often a worker waiting for its client's next request looks whether
  // other connections' requests wait for a worker (they wait at most this
  // much longer).
  static constexpr std::chrono::nanoseconds kReadSlice = std::chrono::milliseconds(1);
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
  // When the last answer was written, and whether the request after it came
  // within keepWorkerFor (the worker then keeps the connection).
  std::chrono::steady_clock::time_point answeredAt_ = std::chrono::steady_clock::now();
  bool quickClient_ = false;
  // The socket's descriptor and protocol, which stay while a worker has
  // taken the socket out of the I/O thread's epoll set (detached_).
  int fd_ = -1;
  tcp protocol_ = tcp::v4();
  base::Mutex ownerMu_;  // between the closer (strand) and the worker
  bool detached_ GUARDED_BY(ownerMu_) = false;
  PeerWatcher::WatchPtr peerWatch_;
  base::ContextPtr connCtx_;
  base::CancelFunc cancelConn_;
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
