#include "cloud/broker.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "httpserver/websocket.h"

namespace cloud {

using httpserver::ServeWebSocket;
using httpserver::WsCallbacks;
using httpserver::WsConn;
using httpserver::WsOptions;

const base::Error ErrOffline = base::Error::New("控制器当前不在线");

namespace {
constexpr size_t kSendQueueSize = 1024;
constexpr auto kPongWait = std::chrono::seconds(45);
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
  // Done once the session is closed.
  base::ContextPtr done;
  base::CancelFunc raiseDone;
  // Held by a relay from sending its request until its end.
  std::timed_mutex relayMu;
  base::Mutex pendingMu;
  std::map<std::string, std::shared_ptr<base::BoundedQueue<cloudprotocol::Message>>> pending GUARDED_BY(pendingMu);

  base::Mutex connMu;
  std::shared_ptr<WsConn> conn GUARDED_BY(connMu);
  bool closed GUARDED_BY(connMu) = false;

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

  // Once: raise done, fail the waiting senders, close the connection.
  void close() {
    std::shared_ptr<WsConn> c;
    {
      base::MutexLock lk(connMu);
      if (closed) return;
      closed = true;
      c = std::move(conn);
    }
    raiseDone();
    send.Close();
    if (c) c->Close();
  }
};

std::shared_ptr<Broker> Broker::New(base::LoggerPtr log) {
  return std::shared_ptr<Broker>(new Broker(log ? std::move(log) : base::DefaultLogger()));
}

bool Broker::Attach(httpserver::Request& r, const std::string& deviceID, const std::string& name) {
  auto s = std::make_shared<session>(deviceID);
  auto self = shared_from_this();
  WsOptions opts;
  opts.subprotocol = std::string(cloudprotocol::kSubprotocol);
  opts.pongWait = kPongWait;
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
    self->broadcastOnline(s->id, true);
    self->log_->Info("控制器已接入云服务", {{"device", s->id}, {"name", name}});
  };
  cb.onMessage = [self, s](std::string_view text) { self->onMessage(s, text); };
  cb.next = [s]() -> std::shared_ptr<const std::string> {
    auto m = s->send.TryPop();
    return m ? *m : nullptr;
  };
  cb.onClose = [self, s](const base::Error& handshakeError) {
    if (handshakeError) {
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
  // A session replaced by a newer connection goes away silently.
  if (!registered) return;
  broadcastOnline(s->id, false);
  log_->Info("控制器已断开云服务", {{"device", s->id}});
}

base::Result<RelayAnswer> Broker::Relay(const base::ContextPtr& ctx, const std::string& deviceID,
                                        cloudprotocol::Message req) {
  std::shared_ptr<session> s;
  {
    base::MutexLock lk(mu_);
    auto it = devices_.find(deviceID);
    if (it != devices_.end()) s = it->second;
  }
  if (!s) return ErrOffline;

  auto deadline = ctx->Deadline().value_or(base::Clock::now() + std::chrono::hours(24));
  std::unique_lock<std::timed_mutex> relayLock(s->relayMu, std::defer_lock);
  if (!relayLock.try_lock_until(deadline)) {
    if (auto err = ctx->Err()) return err;
    return base::ErrDeadlineExceeded;
  }
  if (s->done->Done()) return ErrOffline;

  req.type = std::string(cloudprotocol::kTypeRequest);
  req.id = sequence_.Next();
  auto encoded = cloudprotocol::Encode(req);
  if (!encoded.ok()) return encoded.error();

  auto reply = std::make_shared<base::BoundedQueue<cloudprotocol::Message>>(1);
  {
    base::MutexLock lk(s->pendingMu);
    s->pending[req.id] = reply;
  }
  // Waits end with the caller's context or with the session.
  auto [waitCtx, cancelWait] = base::WithCancel(ctx);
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
    if (auto e = ctx->Err()) return e;
    return err;
  };

  if (auto err = s->send.Push(std::make_shared<const std::string>(std::move(*encoded)), waitCtx)) {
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
  bool online = false;
  {
    base::MutexLock lk(mu_);
    subscribers_[deviceID][q.get()] = watcher{q, wake};
    online = devices_.count(deviceID) != 0;
  }
  nlohmann::json status = {{"type", "controller-online"}, {"data", {{"online", online}}}};
  if (q->Offer(std::make_shared<const std::string>(status.dump())) && wake) wake();
  auto self = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  WatchQueue* key = q.get();
  return {q, [self, once, key, deviceID] {
            std::call_once(*once, [&] {
              auto b = self.lock();
              if (!b) return;
              base::MutexLock lk(b->mu_);
              auto it = b->subscribers_.find(deviceID);
              if (it == b->subscribers_.end()) return;
              it->second.erase(key);
              if (it->second.empty()) b->subscribers_.erase(it);
            });
          }};
}

void Broker::broadcast(const std::string& deviceID, std::shared_ptr<const std::string> msg) {
  std::vector<watcher> targets;
  {
    base::MutexLock lk(mu_);
    auto it = subscribers_.find(deviceID);
    if (it == subscribers_.end()) return;
    targets.reserve(it->second.size());
    for (const auto& [_, w] : it->second) targets.push_back(w);
  }
  // The message is immutable, so every watcher shares one copy.
  for (const auto& w : targets) {
    if (w.queue->Offer(msg) && w.wake) w.wake();
  }
}

void Broker::broadcastOnline(const std::string& deviceID, bool online) {
  nlohmann::json status = {{"type", "controller-online"}, {"data", {{"deviceId", deviceID}, {"online", online}}}};
  broadcast(deviceID, std::make_shared<const std::string>(status.dump()));
}

bool Broker::Online(const std::string& deviceID) const {
  base::MutexLock lk(mu_);
  return devices_.count(deviceID) != 0;
}

void Broker::Disconnect(const std::string& deviceID) {
  std::shared_ptr<session> s;
  {
    base::MutexLock lk(mu_);
    auto it = devices_.find(deviceID);
    if (it != devices_.end()) s = it->second;
  }
  if (s) s->close();
}

size_t Broker::ConnectedCount() const {
  base::MutexLock lk(mu_);
  return devices_.size();
}

}  // namespace cloud
