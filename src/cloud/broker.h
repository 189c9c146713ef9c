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
// controller at a time; a stop request takes none and is written ahead
// of the others), then its pending-map lock; mu_ (devices and
// subscribers) is taken alone and never held while waiting or sending.
//
// Several nodes: with a NATS link the broker is one node of a cluster.
// The node holding a controller's connection answers on that
// controller's NATS subject: relays from other nodes (request/reply,
// "no responders" meaning offline), online checks, a later connection's
// claim (the older session ends silently) and Disconnect. Events and
// online changes are published once on the controller's event subject;
// a node subscribes to it while any of its browsers watch the controller.
// NATS messages arrive on the client library's delivery threads and never
// wait there: a relay for this node's controller runs on one of 16 workers
// (stops on one of 2 of their own); a relay that finds them and their
// queue taken is answered at once that the cloud is busy. clusterMu_ (the
// event subscriptions) comes before mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"
#include "cloud/nats_link.h"
#include "cloudprotocol/protocol.h"
#include "httpserver/server.h"

namespace cloud {

// "控制器当前不在线": no connection, or it ended while a relay waited.
extern const base::Error ErrOffline;
// "中继请求超过大小限制": the encoded request is larger than the link carries.
extern const base::Error ErrRequestTooLarge;
// "云服务繁忙，请稍后重试": a relay from another node found every worker
// and the queue taken.
extern const base::Error ErrBusy;

// How the message of EndAccess begins; the account id (JSON text) and "}}"
// follow.
inline constexpr std::string_view kAccessEndedPrefix = "{\"type\":\"access-ended\",\"data\":{\"accountId\":";

// Which sessions of an account ended: one (session), or every one but
// keep's (session empty; keep empty: all of them). Sessions are named by
// their ids (SessionIDOf).
struct EndedSessions {
  std::string accountID;
  std::string session;
  std::string keep;
  // Whether the session of id is one of them.
  bool Covers(const std::string& accountID, const std::string& id) const;
};

struct RelayAnswer {
  int status = 0;
  cloudprotocol::Headers headers;
  std::string body;
};

// A watcher's queue of raw JSON messages; `wake` (when set) is called after
// each message put into it, from the broadcasting thread.
using WatchQueue = base::BoundedQueue<std::shared_ptr<const std::string>>;
using WatchQueuePtr = std::shared_ptr<WatchQueue>;

// Most bytes of messages one watcher holds (queued, or taken and not yet
// written): a message that would take it past this is dropped for that
// watcher like one that finds its queue full. A watcher that holds nothing
// takes any message, so none is too large to be delivered at all.
inline constexpr size_t kWatchBytes = 4u << 20;

struct Subscription {
  WatchQueuePtr queue;
  std::function<void()> unsubscribe;  // idempotent; the queue is not closed
};

// Keep-alive of the controllers' connections: a ping every pingEvery and a
// read deadline of pongWait that only pongs move, so a controller that froze
// is listed offline within pongWait of its last pong. Tests shorten them.
struct LinkTiming {
  std::chrono::nanoseconds pingEvery = std::chrono::seconds(5);
  std::chrono::nanoseconds pongWait = std::chrono::seconds(15);
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // cluster: a NATS link shared with the other nodes; null for one node.
  static std::shared_ptr<Broker> New(base::LoggerPtr log, std::unique_ptr<NatsLink> cluster = nullptr,
                                     LinkTiming timing = {});

  // Serves the WebSocket of one authenticated controller: takes the
  // connection over and returns; the session then lives on the I/O
  // executor until the connection ends. False when the request has no
  // connection to take over (the caller answers).
  bool Attach(httpserver::Request& r, const std::string& deviceID, const std::string& name);

  // Sends req to the controller and waits for its answer, at most until ctx
  // ends. Errors: ErrOffline, ctx's error, the controller's error text, or
  // "控制器返回无效状态码: %d".
  base::Result<RelayAnswer> Relay(const base::ContextPtr& ctx, const std::string& deviceID, cloudprotocol::Message req);

  // A queue with room for capacity (at least 1) that receives the
  // controller's events and online changes; the first message says whether
  // the controller is online now. In a cluster this asks the other nodes
  // and may wait a moment: call it from a request thread, not an I/O one.
  Subscription Subscribe(const std::string& deviceID, size_t capacity, std::function<void()> wake = nullptr);

  // Whether any node holds the controller's connection (in a cluster this
  // may ask the other nodes, for at most a second).
  bool Online(const std::string& deviceID) const;
  // Closes the controller's connection, on whichever node holds it.
  void Disconnect(const std::string& deviceID);

  // Ends the event streams of accountID ("*": every account) that watch the
  // controller, on every node: it no longer belongs to the controller. The
  // message goes out like an event; the streams act on it and never pass it
  // to the browser.
  void EndAccess(const std::string& deviceID, const std::string& accountID);

  // Tells the controller, on whichever node holds it, that it was removed
  // from the cloud, and ends its connection soon after.
  void Remove(const std::string& deviceID);

  // Connections held by this node.
  size_t ConnectedCount() const;
  // Whether the link to the other nodes is up; nullopt for a single node.
  std::optional<bool> ClusterConnected() const;

  // ---- Account-wide watching ----
  // Every controller's online changes, wherever it is connected, the
  // notices that an account's set of controllers changed (AccountChanged on
  // any node) and that sessions of an account ended (SessionsEnded on any
  // node). The callbacks (each may be empty) run on broadcasting threads
  // (I/O, NATS delivery) and must not block. Gives an id for UnwatchAll.
  using StatusFunc = std::function<void(const std::string& deviceID, bool online)>;
  using AccountFunc = std::function<void(const std::string& accountID)>;
  using SessionsFunc = std::function<void(const EndedSessions& ended)>;
  uint64_t WatchAll(StatusFunc onStatus, AccountFunc onAccount, SessionsFunc onSessions = nullptr);
  // After it returns no callback of that watch runs any more.
  void UnwatchAll(uint64_t id);
  void AccountChanged(const std::string& accountID);
  // Sessions of an account ended in the store: the streams opened with them
  // end too, on every node.
  void SessionsEnded(const EndedSessions& ended);
  // ---- end of account-wide watching ----

  // Ends every connection this node holds, telling the watchers (on every
  // node) that those controllers are offline, and sends what is still
  // buffered for the other nodes. Call once the HTTP server takes no more
  // requests, before it is closed (the connections run on its executor).
  void Close();

  struct session;  // broker.cpp

 private:
  Broker(base::LoggerPtr log, std::unique_ptr<NatsLink> cluster, LinkTiming timing);
  // To this node's watchers, and in a cluster to the other nodes'.
  void broadcast(const std::string& deviceID, std::shared_ptr<const std::string> msg);
  void broadcastLocal(const std::string& deviceID, const std::shared_ptr<const std::string>& msg);
  void broadcastOnline(const std::string& deviceID, bool online);
  void remove(const std::shared_ptr<session>& s);
  void removedLocal(const std::shared_ptr<session>& s);
  void onMessage(const std::shared_ptr<session>& s, std::string_view text);
  std::shared_ptr<session> current(const std::string& deviceID) const;
  base::Result<RelayAnswer> relayLocal(const base::ContextPtr& ctx, const std::shared_ptr<session>& s,
                                       cloudprotocol::Message req);

  // Cluster side (broker.cpp): the subjects of a controller, holding its
  // subject while this node has its connection, and the event
  // subscriptions of watched controllers.
  void hold(const std::shared_ptr<session>& s, const std::string& name);
  void onDeviceSubject(const std::weak_ptr<session>& held, const NatsLink::Message& m);
  base::Result<RelayAnswer> relayRemote(const base::ContextPtr& ctx, const std::string& deviceID,
                                        const cloudprotocol::Message& req);
  bool onlineElsewhere(const std::string& deviceID) const;
  void watchCluster(const std::string& deviceID);
  void unwatchCluster(const std::string& deviceID);

  struct watcher {
    WatchQueuePtr queue;
    std::function<void()> wake;
    // False until the watcher's first message (the online status) is in
    // its queue; broadcasts pass it by until then.
    bool ready = true;
    // Bytes of the messages this watcher holds; each message given to it
    // gives its share back when the watcher lets go of it.
    std::shared_ptr<std::atomic<size_t>> held = std::make_shared<std::atomic<size_t>>(0);
  };

  base::LoggerPtr log_;
  const LinkTiming timing_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<session>> devices_ GUARDED_BY(mu_);
  std::map<std::string, std::map<WatchQueue*, watcher>> subscribers_ GUARDED_BY(mu_);
  cloudprotocol::RequestIDSequence sequence_;

  // Account-wide watchers (watchAllMu_ is a leaf, held while calling them
  // so that UnwatchAll can wait for a call in progress).
  struct allWatcher {
    StatusFunc onStatus;
    AccountFunc onAccount;
    SessionsFunc onSessions;
  };
  // Calls this node's watchers of kind (REQUIRES watchAllMu_).
  void dispatchAll(const std::string& kind, const std::string& id, bool online) REQUIRES(watchAllMu_);
  void notifyAll(const std::string& kind, const std::string& id, bool online);
  void watchGlobal();
  base::Mutex watchAllMu_;
  std::map<uint64_t, allWatcher> allWatchers_ GUARDED_BY(watchAllMu_);
  uint64_t nextWatch_ GUARDED_BY(watchAllMu_) = 0;

  std::unique_ptr<NatsLink> cluster_;
  // This node's name in claims: a later connection's claim carries its
  // start time and node, which orders two connections made at once.
  std::string node_;
  base::Mutex clusterMu_ ACQUIRED_BEFORE(mu_);
  std::map<std::string, std::unique_ptr<NatsLink::Subscription>> eventSubs_ GUARDED_BY(clusterMu_);
  // Workers of relays from other nodes; stops have their own.
  std::unique_ptr<base::WorkerPool> relayPool_;
  std::unique_ptr<base::WorkerPool> stopPool_;
  // The global subject's subscription; goes before the link it uses.
  std::unique_ptr<NatsLink::Subscription> globalSub_;
};

}  // namespace cloud
