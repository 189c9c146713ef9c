#include "cloud/broker.h"

#include <charconv>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/turn_lock.h"
#include "cloud/store.h"
#include "httpserver/websocket.h"

namespace cloud {

using httpserver::ServeWebSocket;
using httpserver::WsCallbacks;
using httpserver::WsConn;
using httpserver::WsOptions;

const base::Error ErrOffline = base::Error::New("控制器当前不在线");
const base::Error ErrRequestTooLarge = base::Error::New("中继请求超过大小限制");
const base::Error ErrBusy = base::Error::New("云服务繁忙，请稍后重试");

namespace {
constexpr size_t kSendQueueSize = 1024;
// Stop requests wait here, ahead of the send queue.
constexpr size_t kUrgentQueueSize = 64;
// Relays from other nodes: workers and the relays that may wait for one
// (beyond that they are refused at once), and the stop requests' own.
constexpr size_t kClusterRelayWorkers = 16;
constexpr size_t kClusterRelayQueue = 256;
constexpr size_t kClusterStopWorkers = 2;
constexpr size_t kClusterStopQueue = 64;
// How long a removed controller has to read the notice before its
// connection is closed anyway.
constexpr auto kRemovedLinger = std::chrono::seconds(2);
// How long an online check waits for the node holding the controller.
constexpr auto kOnlineCheckLimit = std::chrono::milliseconds(1000);
// A relay without a deadline still ends on the other node's side.
constexpr auto kRelayWithoutDeadline = std::chrono::hours(1);

// Subject tokens may not hold '.', '*', '>' or white space, and a
// controller id may: the id goes in as hex.
std::string subjectToken(const std::string& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (unsigned char c : id) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
std::string deviceSubject(const std::string& id) { return "zelvix.device." + subjectToken(id); }
std::string eventSubject(const std::string& id) { return "zelvix.events." + subjectToken(id); }
// Every node's online changes and account notices, for account-wide
// watchers: "online|offline|account\n<node>\n<id>".
constexpr const char* kGlobalSubject = "zelvix.accounts";

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first line of a device-subject message is its kind; the rest, its
// argument lines.
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}
}  // namespace

// One controller connection.
struct Broker::session {
  explicit session(std::string deviceID) : id(std::move(deviceID)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    done = std::move(ctx);
    raiseDone = std::move(cancel);
  }

  const std::string id;
  base::BoundedQueue<std::shared_ptr<const std::string>> send{kSendQueueSize};
  // Stop requests: written before anything in send.
  base::BoundedQueue<std::shared_ptr<const std::string>> urgent{kUrgentQueueSize};
  // Done once the session is closed.
  base::ContextPtr done;
  base::CancelFunc raiseDone;
  // Held by a relay from sending its request until its end.
  base::TurnLock relayMu;
  base::Mutex pendingMu;
  std::map<std::string, std::shared_ptr<base::BoundedQueue<cloudprotocol::Message>>> pending GUARDED_BY(pendingMu);

  base::Mutex connMu;
  std::shared_ptr<WsConn> conn GUARDED_BY(connMu);
  bool closed GUARDED_BY(connMu) = false;

  // Cluster only: when the connection was made (orders two connections of
  // one controller on different nodes), whether a later one elsewhere
  // replaced it, and this node's answer on the controller's subject.
  const int64_t since = nowNanos();
  std::atomic<bool> replaced{false};
  std::unique_ptr<NatsLink::Subscription> held GUARDED_BY(connMu);
  // Removed from the cloud: closes the session when it expires.
  base::ContextPtr removedTimer GUARDED_BY(connMu);

  // Set once the handshake is done; a session closed before that closes
  // the connection at once.
  void opened(const std::shared_ptr<WsConn>& c) {
    bool close = false;
    {
      base::MutexLock lk(connMu);
      if (closed) {
        close = true;
      } else {
        conn = c;
      }
    }
    if (close) c->Close();
  }

  void wake() {
    base::MutexLock lk(connMu);
    if (conn) conn->Wake();
  }

  // Cluster only: keeps the subscription until close; a session already
  // closed drops it at once.
  void setHeld(std::unique_ptr<NatsLink::Subscription> sub) {
    {
      base::MutexLock lk(connMu);
      if (!closed) {
        held = std::move(sub);
        return;
      }
    }
    sub.reset();
  }

  // Once: raise done, fail the waiting senders, close the connection, stop
  // answering for the controller.
  void close() {
    std::shared_ptr<WsConn> c;
    std::unique_ptr<NatsLink::Subscription> sub;
    {
      base::MutexLock lk(connMu);
      if (closed) return;
      closed = true;
      c = std::move(conn);
      sub = std::move(held);
    }
    raiseDone();
    send.Close();
    urgent.Close();
    if (c) c->Close();
    sub.reset();
  }
};

Broker::Broker(base::LoggerPtr log, std::unique_ptr<NatsLink> cluster, LinkTiming timing)
    : log_(log ? std::move(log) : base::DefaultLogger()), timing_(timing), cluster_(std::move(cluster)) {
  if (cluster_) {
    relayPool_ = std::make_unique<base::WorkerPool>("集群中继请求", kClusterRelayWorkers, kClusterRelayQueue, log_);
    stopPool_ = std::make_unique<base::WorkerPool>("集群急停请求", kClusterStopWorkers, kClusterStopQueue, log_);
    auto random = RandomBytes(8);
    node_ = subjectToken(random.ok() ? *random : std::to_string(nowNanos()));
  }
}

std::shared_ptr<Broker> Broker::New(base::LoggerPtr log, std::unique_ptr<NatsLink> cluster, LinkTiming timing) {
  auto b = std::shared_ptr<Broker>(new Broker(std::move(log), std::move(cluster), timing));
  if (b->cluster_) b->watchGlobal();
  return b;
}

std::shared_ptr<Broker::session> Broker::current(const std::string& deviceID) const {
  base::MutexLock lk(mu_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? nullptr : it->second;
}

bool Broker::Attach(httpserver::Request& r, const std::string& deviceID, const std::string& name) {
  auto s = std::make_shared<session>(deviceID);
  auto self = shared_from_this();
  WsOptions opts;
  opts.subprotocol = std::string(cloudprotocol::kSubprotocol);
  opts.pingEvery = timing_.pingEvery;
  opts.pongWait = timing_.pongWait;
  opts.readMessageMax = cloudprotocol::kMaxMessageBytes;
  opts.log = log_;
  WsCallbacks cb;
  cb.onOpen = [self, s, name](const std::shared_ptr<WsConn>& conn) {
    s->opened(conn);
    std::shared_ptr<session> previous;
    {
      base::MutexLock lk(self->mu_);
      auto& slot = self->devices_[s->id];
      previous = std::move(slot);
      slot = s;
    }
    if (previous) previous->close();
    // Subscribed before anybody hears "online": a node that then asks
    // whether the controller is online must find this one answering (the
    // server takes this connection's subscription before its publish).
    if (self->cluster_) self->hold(s, name);
    self->broadcastOnline(s->id, true);
    self->log_->Info("控制器已接入云服务", {{"device", s->id}, {"name", name}});
  };
  cb.onMessage = [self, s](std::string_view text) { self->onMessage(s, text); };
  cb.next = [s]() -> std::shared_ptr<const std::string> {
    if (auto u = s->urgent.TryPop()) return *u;
    auto m = s->send.TryPop();
    return m ? *m : nullptr;
  };
  cb.onClose = [self, s](const base::Error& handshakeError) {
    if (!handshakeError.ok()) {
      self->log_->Warn("控制器云连接升级失败", {{"device", s->id}, {"err", handshakeError}});
      s->close();
      return;
    }
    self->remove(s);
  };
  return ServeWebSocket(r, std::move(opts), std::move(cb));
}

void Broker::onMessage(const std::shared_ptr<session>& s, std::string_view text) {
  auto m = cloudprotocol::Decode(text);
  if (!m.ok()) return;
  if (m->type == cloudprotocol::kTypeEvent) {
    if (m->event.empty()) return;
    broadcast(s->id, std::make_shared<const std::string>(std::move(m->event)));
  } else if (m->type == cloudprotocol::kTypeResponse) {
    base::MutexLock lk(s->pendingMu);
    auto it = s->pending.find(m->id);
    // A second answer for the same id finds the slot taken and is dropped.
    if (it != s->pending.end()) it->second->Offer(std::move(*m));
  }
}

void Broker::remove(const std::shared_ptr<session>& s) {
  bool registered = false;
  {
    base::MutexLock lk(mu_);
    auto it = devices_.find(s->id);
    if (it != devices_.end() && it->second == s) {
      devices_.erase(it);
      registered = true;
    }
  }
  s->close();
  // A session replaced by a newer connection, here or on another node,
  // goes away silently.
  if (!registered || s->replaced) return;
  broadcastOnline(s->id, false);
  log_->Info("控制器已断开云服务", {{"device", s->id}});
}

base::Result<RelayAnswer> Broker::Relay(const base::ContextPtr& ctx, const std::string& deviceID,
                                        cloudprotocol::Message req) {
  auto s = current(deviceID);
  if (s) return relayLocal(ctx, s, std::move(req));
  if (cluster_) return relayRemote(ctx, deviceID, req);
  return ErrOffline;
}

base::Result<RelayAnswer> Broker::relayLocal(const base::ContextPtr& ctx, const std::shared_ptr<session>& s,
                                             cloudprotocol::Message req) {
  auto deadline = ctx->Deadline().value_or(base::Clock::now() + std::chrono::hours(24));
  // A stop goes at once, past the relay lock and ahead of the queue: it
  // must not wait behind other requests to this controller.
  const bool stop = cloudprotocol::IsStopRequest(req.method, req.path);
  // Held until the relay ends (a TurnLock: its bounded wait is one that
  // ThreadSanitizer follows, unlike a timed mutex on the steady clock).
  std::optional<base::TurnHold> relayTurn;
  if (!stop) {
    relayTurn.emplace(s->relayMu, ctx, deadline - base::Clock::now());
    if (!relayTurn->held()) {
      if (auto err = ctx->Err(); !err.ok()) return err;
      return base::ErrDeadlineExceeded;
    }
  }
  if (s->done->Done()) return ErrOffline;

  req.type = std::string(cloudprotocol::kTypeRequest);
  req.id = sequence_.Next();
  auto encoded = cloudprotocol::Encode(req);
  if (!encoded.ok()) return encoded.error();
  // The controller would end the link over a message it may not read.
  if (encoded->size() > cloudprotocol::kMaxMessageBytes) return ErrRequestTooLarge;

  auto reply = std::make_shared<base::BoundedQueue<cloudprotocol::Message>>(1);
  {
    base::MutexLock lk(s->pendingMu);
    s->pending[req.id] = reply;
  }
  // Waits end with the caller's context or with the session.
  // Not a structured binding: the lambdas below use both, and clang 14
  // does not let a lambda capture one.
  auto waiting = base::WithCancel(ctx);
  base::ContextPtr waitCtx = waiting.first;
  base::CancelFunc cancelWait = waiting.second;
  uint64_t onDone = s->done->OnDone(cancelWait);
  auto cleanup = [&] {
    s->done->StopOnDone(onDone);
    cancelWait();
    base::MutexLock lk(s->pendingMu);
    s->pending.erase(req.id);
  };
  auto failure = [&](const base::Error& err) -> base::Error {
    cleanup();
    if (s->done->Done()) return ErrOffline;
    if (auto e = ctx->Err(); !e.ok()) return e;
    return err;
  };

  auto& queue = stop ? s->urgent : s->send;
  if (auto err = queue.Push(std::make_shared<const std::string>(std::move(*encoded)), waitCtx); !err.ok()) {
    return failure(err);
  }
  s->wake();
  auto answer = reply->Pop(waitCtx);
  if (!answer.ok()) return failure(answer.error());
  cleanup();
  if (!answer->error.empty()) return base::Error::New(answer->error);
  if (answer->status < 100 || answer->status > 599) {
    return base::Errorf("控制器返回无效状态码: %d", answer->status);
  }
  return RelayAnswer{answer->status, std::move(answer->headers), std::move(answer->body)};
}

Subscription Broker::Subscribe(const std::string& deviceID, size_t capacity, std::function<void()> wake) {
  auto q = std::make_shared<WatchQueue>(std::max<size_t>(capacity, 1));
  auto statusOf = [](bool online) {
    nlohmann::json status = {{"type", "controller-online"}, {"data", {{"online", online}}}};
    return std::make_shared<const std::string>(status.dump());
  };
  if (!cluster_) {
    bool online = false;
    {
      base::MutexLock lk(mu_);
      subscribers_[deviceID][q.get()] = watcher{q, wake};
      online = devices_.count(deviceID) != 0;
    }
    if (q->Offer(statusOf(online)) && wake) wake();
  } else {
    // The watcher and this node's interest in the controller's events
    // exist before the status is asked for, so no change after the answer
    // is missed; the watcher takes messages once the status is first.
    {
      base::MutexLock lk(mu_);
      subscribers_[deviceID][q.get()] = watcher{q, wake, false};
    }
    watchCluster(deviceID);
    bool online = Online(deviceID);
    q->Offer(statusOf(online));
    {
      base::MutexLock lk(mu_);
      auto it = subscribers_.find(deviceID);
      if (it != subscribers_.end()) {
        if (auto w = it->second.find(q.get()); w != it->second.end()) w->second.ready = true;
      }
    }
    if (wake) wake();
  }
  auto self = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  WatchQueue* key = q.get();
  return {q, [self, once, key, deviceID] {
            std::call_once(*once, [&] {
              auto b = self.lock();
              if (!b) return;
              {
                base::MutexLock lk(b->mu_);
                auto it = b->subscribers_.find(deviceID);
                if (it == b->subscribers_.end()) return;
                it->second.erase(key);
                if (it->second.empty()) b->subscribers_.erase(it);
              }
              if (b->cluster_) b->unwatchCluster(deviceID);
            });
          }};
}

void Broker::broadcast(const std::string& deviceID, std::shared_ptr<const std::string> msg) {
  if (cluster_) {
    // Published once; the server passes it to every node watching.
    if (auto err = cluster_->Publish(eventSubject(deviceID), *msg); !err.ok()) {
      log_->Debug("控制器事件未能发往其他节点", {{"device", deviceID}, {"err", err}});
    }
  }
  broadcastLocal(deviceID, msg);
}

void Broker::broadcastLocal(const std::string& deviceID, const std::shared_ptr<const std::string>& msg) {
  std::vector<watcher> targets;
  {
    base::MutexLock lk(mu_);
    auto it = subscribers_.find(deviceID);
    if (it == subscribers_.end()) return;
    targets.reserve(it->second.size());
    for (const auto& [_, w] : it->second) {
      if (w.ready) targets.push_back(w);
    }
  }
  // The message is immutable, so every watcher shares one copy; what each
  // watcher's pointer holds is counted against its budget until it lets go.
  const size_t n = msg->size();
  for (const auto& w : targets) {
    const size_t before = w.held->fetch_add(n, std::memory_order_relaxed);
    if (before != 0 && before + n > kWatchBytes) {
      w.held->fetch_sub(n, std::memory_order_relaxed);
      continue;
    }
    std::shared_ptr<const std::string> counted(
        msg.get(), [msg, held = w.held, n](const std::string*) { held->fetch_sub(n, std::memory_order_relaxed); });
    if (w.queue->Offer(std::move(counted)) && w.wake) w.wake();
  }
}

void Broker::broadcastOnline(const std::string& deviceID, bool online) {
  nlohmann::json status = {{"type", "controller-online"}, {"data", {{"deviceId", deviceID}, {"online", online}}}};
  broadcast(deviceID, std::make_shared<const std::string>(status.dump()));
  notifyAll(online ? "online" : "offline", deviceID, online);
}

// ---- Account-wide watching ----

uint64_t Broker::WatchAll(StatusFunc onStatus, AccountFunc onAccount, SessionsFunc onSessions) {
  base::MutexLock lk(watchAllMu_);
  uint64_t id = ++nextWatch_;
  allWatchers_[id] = {std::move(onStatus), std::move(onAccount), std::move(onSessions)};
  return id;
}

void Broker::UnwatchAll(uint64_t id) {
  base::MutexLock lk(watchAllMu_);
  allWatchers_.erase(id);
}

void Broker::AccountChanged(const std::string& accountID) { notifyAll("account", accountID, false); }

bool EndedSessions::Covers(const std::string& account, const std::string& id) const {
  if (account != accountID) return false;
  if (!session.empty()) return base::EqualFoldASCII(session, id);
  return keep.empty() || !base::EqualFoldASCII(keep, id);
}

// The notice's id is "account\nsession\nkeep".
void Broker::SessionsEnded(const EndedSessions& ended) {
  notifyAll("sessions", ended.accountID + "\n" + ended.session + "\n" + ended.keep, false);
}

void Broker::dispatchAll(const std::string& kind, const std::string& id, bool online) {
  std::optional<EndedSessions> ended;
  if (kind == "sessions") {
    std::string_view rest = id;
    ended.emplace();
    ended->accountID = std::string(nextLine(rest));
    ended->session = std::string(nextLine(rest));
    ended->keep = std::string(rest);
  }
  for (const auto& [_, w] : allWatchers_) {
    if (kind == "account") {
      if (w.onAccount) w.onAccount(id);
    } else if (ended) {
      if (w.onSessions) w.onSessions(*ended);
    } else if ((kind == "online" || kind == "offline") && w.onStatus) {
      w.onStatus(id, online);
    }
  }
}

// This node's watchers now; the other nodes' through the global subject.
void Broker::notifyAll(const std::string& kind, const std::string& id, bool online) {
  {
    base::MutexLock lk(watchAllMu_);
    dispatchAll(kind, id, online);
  }
  if (cluster_) {
    if (auto err = cluster_->Publish(kGlobalSubject, kind + "\n" + node_ + "\n" + id); !err.ok()) {
      log_->Warn("账号通知未能发往其他节点", {{"err", err}});
    }
  }
}

void Broker::watchGlobal() {
  auto self = weak_from_this();
  auto sub = cluster_->Subscribe(kGlobalSubject, [self](const NatsLink::Message& m) {
    auto b = self.lock();
    if (!b) return;
    std::string_view rest = m.data;
    std::string kind(nextLine(rest));
    std::string node(nextLine(rest));
    if (node == b->node_) return;  // ours, told locally already
    std::string id(rest);
    base::MutexLock lk(b->watchAllMu_);
    b->dispatchAll(kind, id, kind == "online");
  });
  if (!sub.ok()) {
    log_->Warn("集群账号通知订阅失败", {{"err", sub.error()}});
    return;
  }
  globalSub_ = std::move(*sub);
  // One round trip, so that the server has the subscription when the broker
  // is in use: without it, a notice another node sends right after this
  // node started could pass it by.
  base::Error flushed = cluster_->Flush(std::chrono::seconds(2));
  if (!flushed.ok()) log_->Warn("集群账号通知订阅未能确认", {{"err", flushed}});
}

bool Broker::Online(const std::string& deviceID) const {
  {
    base::MutexLock lk(mu_);
    if (devices_.count(deviceID) != 0) return true;
  }
  return cluster_ && onlineElsewhere(deviceID);
}

void Broker::Disconnect(const std::string& deviceID) {
  if (auto s = current(deviceID)) s->close();
  if (cluster_) {
    if (auto err = cluster_->Publish(deviceSubject(deviceID), "disconnect"); !err.ok()) {
      log_->Warn("断开控制器的通知未能发往其他节点", {{"device", deviceID}, {"err", err}});
    }
  }
}

void Broker::EndAccess(const std::string& deviceID, const std::string& accountID) {
  std::string msg(kAccessEndedPrefix);
  msg += nlohmann::json(accountID).dump();
  msg += "}}";
  broadcast(deviceID, std::make_shared<const std::string>(std::move(msg)));
}

void Broker::Remove(const std::string& deviceID) {
  if (auto s = current(deviceID)) removedLocal(s);
  if (cluster_) {
    if (auto err = cluster_->Publish(deviceSubject(deviceID), "remove"); !err.ok()) {
      log_->Warn("移除控制器的通知未能发往其他节点", {{"device", deviceID}, {"err", err}});
    }
  }
}

void Broker::removedLocal(const std::shared_ptr<session>& s) {
  cloudprotocol::Message m;
  m.type = std::string(cloudprotocol::kTypeRemoved);
  auto encoded = cloudprotocol::Encode(m);
  if (encoded.ok() && s->send.Offer(std::make_shared<const std::string>(std::move(*encoded)))) s->wake();
  // The controller closes the link itself once it has read the notice; one
  // that does not is closed a moment later.
  auto [timer, cancel] = base::WithTimeout(base::Context::Background(), kRemovedLinger);
  (void)cancel;
  std::weak_ptr<session> weak = s;
  timer->OnDone([weak] {
    if (auto held = weak.lock()) held->close();
  });
  base::MutexLock lk(s->connMu);
  s->removedTimer = std::move(timer);
}

void Broker::Close() {
  // The connections end with this node: say so now, while the other
  // nodes can still hear it (the I/O threads that would report each
  // closed connection may already be gone).
  std::map<std::string, std::shared_ptr<session>> held;
  {
    base::MutexLock lk(mu_);
    held.swap(devices_);
  }
  for (const auto& [id, s] : held) {
    s->close();
    broadcastOnline(id, false);
  }
  if (!cluster_) return;
  // Offline notices are still buffered.
  if (auto err = cluster_->Flush(std::chrono::seconds(2)); !err.ok())
    log_->Warn("NATS 消息未能全部发出", {{"err", err}});
}

// ---- Cluster ----
//
// Messages on a controller's device subject, one kind per first line:
//   "ping"                      request: "1" from the node holding it
//   "relay\n<ms>\n<request>"    request: the relay message (without id)
//                               and the time left; the reply is
//                               "ok\n<response message>", "offline",
//                               "deadline" or "error\n<text>"
//   "claim\n<since>\n<node>"     a connection made on node at since (ns):
//                               an older one elsewhere ends silently
//   "disconnect"                the connection ends, wherever it is
//   "remove"                    the controller was removed from the cloud:
//                               it is told so, then its connection ends

void Broker::hold(const std::shared_ptr<session>& s, const std::string& name) {
  std::weak_ptr<session> weak = s;
  auto self = weak_from_this();
  auto sub = cluster_->Subscribe(deviceSubject(s->id), [self, weak](const NatsLink::Message& m) {
    if (auto b = self.lock()) b->onDeviceSubject(weak, m);
  });
  if (!sub.ok()) {
    // Reachable from this node only; still better than refusing it.
    log_->Warn("控制器未能在集群中登记", {{"device", s->id}, {"name", name}, {"err", sub.error()}});
    return;
  }
  s->setHeld(std::move(*sub));
  if (auto err = cluster_->Publish(deviceSubject(s->id), base::Sprintf("claim\n%d\n%s", s->since, node_)); !err.ok()) {
    log_->Warn("控制器接入的通知未能发往其他节点", {{"device", s->id}, {"err", err}});
  }
}

void Broker::onDeviceSubject(const std::weak_ptr<session>& held, const NatsLink::Message& m) {
  auto s = held.lock();
  // A subscription of a session that is no longer this node's connection
  // of the controller stays silent; the current one answers.
  if (!s || current(s->id) != s) return;
  std::string_view rest = m.data;
  std::string_view kind = nextLine(rest);
  if (kind == "ping") {
    if (!m.reply.empty()) cluster_->Publish(std::string(m.reply), "1").Ignore();
  } else if (kind == "relay") {
    if (m.reply.empty()) return;
    int64_t ms = 0;
    if (!parseNumber(nextLine(rest), ms)) return;
    auto req = cloudprotocol::Decode(rest);
    if (!req.ok()) {
      cluster_->Publish(std::string(m.reply), "error\n" + req.error().Text()).Ignore();
      return;
    }
    // The asking node gives up ms after it sent the request: the deadline
    // counts from its arrival here, not from when the thread below runs.
    auto deadline = base::Clock::now() + std::chrono::milliseconds(ms);
    // The relay waits for the controller: never on a delivery thread, and
    // on one of a few workers (a stop on its own), so relays arriving in
    // numbers make neither threads nor a queue without end.
    const bool stop = cloudprotocol::IsStopRequest(req->method, req->path);
    std::string reply(m.reply);
    base::Error err = (stop ? stopPool_ : relayPool_)
                          ->TryRun([self = shared_from_this(), s, reply, req = std::move(*req), deadline]() mutable {
                            auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
                            auto answer = self->relayLocal(ctx, s, std::move(req));
                            cancel();
                            std::string out;
                            if (answer.ok()) {
                              cloudprotocol::Message resp;
                              resp.type = std::string(cloudprotocol::kTypeResponse);
                              resp.status = answer->status;
                              resp.headers = std::move(answer->headers);
                              resp.body = std::move(answer->body);
                              auto encoded = cloudprotocol::Encode(resp);
                              out = encoded.ok() ? "ok\n" + *encoded : "error\n" + encoded.error().Text();
                            } else if (base::Is(answer.error(), ErrOffline)) {
                              out = "offline";
                            } else if (base::Is(answer.error(), base::ErrDeadlineExceeded)) {
                              out = "deadline";
                            } else {
                              out = "error\n" + answer.error().Text();
                            }
                            self->cluster_->Publish(reply, out).Ignore();
                          });
    if (!err.ok()) {
      if (!base::Is(err, base::ErrPoolBusy)) log_->Error("集群中继请求未能启动", {{"device", s->id}, {"err", err}});
      cluster_->Publish(reply, "error\n" + ErrBusy.Text()).Ignore();
    }
  } else if (kind == "claim") {
    int64_t since = 0;
    if (!parseNumber(nextLine(rest), since)) return;
    std::string_view node = nextLine(rest);
    // Two connections made at once: the later start wins, the node name
    // settles a tie, so both nodes agree on one winner.
    if (std::pair(s->since, std::string_view(node_)) < std::pair(since, node)) {
      s->replaced = true;
      remove(s);
    }
  } else if (kind == "disconnect") {
    s->close();
  } else if (kind == "remove") {
    removedLocal(s);
  }
}

base::Result<RelayAnswer> Broker::relayRemote(const base::ContextPtr& ctx, const std::string& deviceID,
                                              const cloudprotocol::Message& req) {
  if (auto err = ctx->Err(); !err.ok()) return err;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ctx->Deadline().value_or(base::Clock::now() + kRelayWithoutDeadline) - base::Clock::now());
  auto encoded = cloudprotocol::Encode(req);
  if (!encoded.ok()) return encoded.error();
  auto reply = cluster_->Request(deviceSubject(deviceID), base::Sprintf("relay\n%d\n%s", left.count(), *encoded), left);
  if (!reply.ok()) {
    if (base::Is(reply.error(), ErrNoResponders)) return ErrOffline;
    if (base::Is(reply.error(), base::ErrDeadlineExceeded)) {
      if (auto err = ctx->Err(); !err.ok()) return err;
      return base::ErrDeadlineExceeded;
    }
    return reply.error();
  }
  std::string_view rest = *reply;
  std::string_view kind = nextLine(rest);
  if (kind == "offline") return ErrOffline;
  if (kind == "deadline") return base::ErrDeadlineExceeded;
  if (kind == "error") return base::Error::New(std::string(rest));
  if (kind != "ok") return base::Error::New("集群节点返回无效中继应答");
  auto answer = cloudprotocol::Decode(rest);
  if (!answer.ok()) return base::Error::New("集群节点返回无效中继应答");
  return RelayAnswer{answer->status, std::move(answer->headers), std::move(answer->body)};
}

bool Broker::onlineElsewhere(const std::string& deviceID) const {
  auto reply = cluster_->Request(deviceSubject(deviceID), "ping", kOnlineCheckLimit);
  return reply.ok() && *reply == "1";
}

void Broker::watchCluster(const std::string& deviceID) {
  base::MutexLock lk(clusterMu_);
  if (eventSubs_.count(deviceID)) return;
  auto self = weak_from_this();
  auto sub = cluster_->Subscribe(eventSubject(deviceID), [self, deviceID](const NatsLink::Message& m) {
    if (auto b = self.lock()) b->broadcastLocal(deviceID, std::make_shared<const std::string>(m.data));
  });
  if (!sub.ok()) {
    log_->Warn("未能订阅其他节点的控制器事件", {{"device", deviceID}, {"err", sub.error()}});
    return;
  }
  eventSubs_[deviceID] = std::move(*sub);
  // The server knows of the interest before anything is asked of the
  // other nodes.
  if (auto err = cluster_->Flush(kOnlineCheckLimit); !err.ok()) {
    log_->Warn("未能订阅其他节点的控制器事件", {{"device", deviceID}, {"err", err}});
  }
}

void Broker::unwatchCluster(const std::string& deviceID) {
  std::unique_ptr<NatsLink::Subscription> gone;
  base::MutexLock lk(clusterMu_);
  {
    base::MutexLock lk2(mu_);
    if (subscribers_.count(deviceID)) return;
  }
  auto it = eventSubs_.find(deviceID);
  if (it == eventSubs_.end()) return;
  gone = std::move(it->second);
  eventSubs_.erase(it);
  // Destroyed here, under clusterMu_: a watch that comes next then makes
  // a fresh subscription after this one has ended.
  gone.reset();
}

size_t Broker::ConnectedCount() const {
  base::MutexLock lk(mu_);
  return devices_.size();
}

std::optional<bool> Broker::ClusterConnected() const {
  if (!cluster_) return std::nullopt;
  return cluster_->Connected();
}

}  // namespace cloud
