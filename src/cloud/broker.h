// The device broker: the live WebSocket of every connected controller, the
// relay of users' HTTP requests down those connections, and the fan-out of
// controller events and online status to the browsers watching a
// controller. Nothing here is persistent; controllers reconnect by
// themselves after a restart.
//
// Threads: controller connections run on the HTTP server's I/O executor
// (httpserver/websocket.h); Relay runs on the calling request's thread and waits there
// (bounded by its context); broadcasts never wait: every watcher has its
// own bounded queue and a message that finds it full is dropped for that
// watcher only.
//
// Locks, in this order: a session's relay lock (one relayed request per
// controller at a time), then its pending-map lock; mu_ (devices and
// subscribers) is taken alone and never held while waiting or sending.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/thread_annotations.h"
#include "cloudprotocol/protocol.h"
#include "httpserver/server.h"

namespace cloud {

// "控制器当前不在线": no connection, or it ended while a relay waited.
extern const base::Error ErrOffline;

struct RelayAnswer {
  int status = 0;
  cloudprotocol::Headers headers;
  std::string body;
};

// A watcher's queue of raw JSON messages; `wake` (when set) is called after
// each message put into it, from the broadcasting thread.
using WatchQueue = base::BoundedQueue<std::shared_ptr<const std::string>>;
using WatchQueuePtr = std::shared_ptr<WatchQueue>;

struct Subscription {
  WatchQueuePtr queue;
  std::function<void()> unsubscribe;  // idempotent; the queue is not closed
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  static std::shared_ptr<Broker> New(base::LoggerPtr log);

  // Serves the WebSocket of one authenticated controller: takes the
  // connection over and returns; the session then lives on the I/O
  // executor until the connection ends. False when the request has no
  // connection to take over (the caller answers).
  bool Attach(httpserver::Request& r, const std::string& deviceID, const std::string& name);

  // Sends req to the controller and waits for its answer, at most until ctx
  // ends. Errors: ErrOffline, ctx's error, the controller's error text, or
  // "控制器返回无效状态码: %d".
  base::Result<RelayAnswer> Relay(const base::ContextPtr& ctx, const std::string& deviceID,
                                  cloudprotocol::Message req);

  // A queue with room for capacity (at least 1) that receives the
  // controller's events and online changes; the first message says whether
  // the controller is online now.
  Subscription Subscribe(const std::string& deviceID, size_t capacity, std::function<void()> wake = nullptr);

  bool Online(const std::string& deviceID) const;
  // Closes the controller's connection, if any.
  void Disconnect(const std::string& deviceID);

  size_t ConnectedCount() const;

  struct session;  // broker.cpp

 private:
  explicit Broker(base::LoggerPtr log) : log_(std::move(log)) {}
  void broadcast(const std::string& deviceID, std::shared_ptr<const std::string> msg);
  void broadcastOnline(const std::string& deviceID, bool online);
  void remove(const std::shared_ptr<session>& s);
  void onMessage(const std::shared_ptr<session>& s, std::string_view text);

  struct watcher {
    WatchQueuePtr queue;
    std::function<void()> wake;
  };

  base::LoggerPtr log_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<session>> devices_ GUARDED_BY(mu_);
  std::map<std::string, std::map<WatchQueue*, watcher>> subscribers_ GUARDED_BY(mu_);
  cloudprotocol::RequestIDSequence sequence_;
};

}  // namespace cloud
