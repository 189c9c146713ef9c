// The sockets a server has open: the acceptors it listens on and its
// connections, with the caps that decide which connection may stay.
//
// A connection is kIdle while it waits for a request (the first, or the
// next on a kept-alive connection), kHeader once a request has begun but
// its header is not complete, and kBusy from the complete header until the
// answer is written. Only kBusy connections are safe from eviction: a
// client that trickles a header costs a connection but gives no work to
// finish.
//
// Thread safety: every operation may be called from any thread (the
// accepting coroutine, a session on its strand or on a worker, Shutdown and
// Close on the caller's thread). One lock guards the table and each
// connection's state; it is never held while a connection is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace httpserver {

enum class ConnState { kIdle, kHeader, kBusy };

struct Conn {
  boost::asio::any_io_executor ex;  // the connection's strand
  // The peer's address (an IPv4-mapped address in its IPv4 form) and
  // whether it is this machine; set before the connection is registered.
  std::string source;
  bool local = false;
  // The rest is guarded by the lock of the Connections the connection is in.
  ConnState state = ConnState::kIdle;
  // Since when the connection is in its state.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool evicted = false;  // being closed to make room

  // Closes the socket; run on ex only. Cleared when the session ends or a
  // handler takes the connection over. It runs with the closer's lock held,
  // so it may take only leaf locks (the KeptSocket's).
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
using ConnPtr = std::shared_ptr<Conn>;

class Connections {
 public:
  // Zero: no cap. See ServerOptions for what each means.
  struct Limits {
    int maxConnections = 0;
    int maxConnectionsPerSource = 0;
    bool admitLocalBeyondCap = false;
  };
  explicit Connections(Limits limits) : limits_(limits) {}

  // Registers a new connection. A source at its own cap, and then the
  // server at its cap, make room by closing the connection of that source
  // (or of anybody) that has been waiting longest without a request in
  // progress: idle between requests or still sending a header. A kept-alive
  // client simply connects again; one that trickles headers loses the
  // connection it was wasting. When nothing can be closed the new
  // connection is refused, except that a local caller, when the limits
  // admit local callers, gets in beyond the server's cap. Local callers
  // (the machine itself, or a reverse proxy on it) have no per-source cap.
  // False also once the server is shutting down.
  bool Add(const ConnPtr& c);
  void Remove(const ConnPtr& c);

  // Marks c as reading a request's header; false when the server is
  // shutting down (c is then being closed, or closes after this request).
  bool StartRequest(const ConnPtr& c);
  // The request's header is in: from now on the connection has work under
  // way and is not closed to make room.
  void HeaderDone(const ConnPtr& c);
  void SetIdle(const ConnPtr& c);

  bool ShuttingDown();

  // Acceptors are closed with the connections; false (and a not added
  // acceptor) once the server is shutting down.
  bool AddAcceptor(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc);
  void RemoveAcceptor(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acc);

  // Stops admitting and closes the acceptors and the idle connections
  // (every connection when all is set).
  void BeginShutdown(bool all);
  // After BeginShutdown: closes connections as they become idle until none
  // is left (success) or ctx ends (its error).
  base::Error WaitClosed(const base::ContextPtr& ctx);
  // Waits up to limit for every connection to end.
  void WaitEmpty(std::chrono::nanoseconds limit);

  size_t Count();

  // Closes c on its strand.
  static void CloseOn(const ConnPtr& c);

 private:
  // Connections of source being closed to make room (they still count in
  // conns_ and perSource_ until their session ends).
  int evictedOf(const std::string& source) const REQUIRES(mu_);
  std::vector<ConnPtr> idle() const REQUIRES(mu_);

  const Limits limits_;
  base::Mutex mu_;
  std::condition_variable changed_;
  std::set<ConnPtr> conns_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> perSource_ GUARDED_BY(mu_);  // open connections per source
  size_t evictedCount_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, int> evictedBySource_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_ GUARDED_BY(mu_);
  bool shuttingDown_ GUARDED_BY(mu_) = false;
};

}  // namespace httpserver
