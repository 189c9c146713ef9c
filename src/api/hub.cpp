#include "api/hub.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <variant>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpserver/websocket.h"

namespace api {

namespace {

using httpserver::HeaderHasToken;

// The client's nonce: standard base64 of 16 bytes.
bool validKey(std::string_view key) {
  auto nonce = base::Base64Decode(base::TrimSpace(key));
  return nonce.ok() && nonce->size() == 16;
}

}  // namespace

// The hub's side of one connection: the bounded queue of encoded messages
// and the means to wake the connection's writer. It holds the connection
// weakly, so the hub never keeps a connection (and its socket) alive.
struct hub::clientSlot {
  base::Mutex mu;
  std::deque<std::shared_ptr<const std::string>> queue GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool writing GUARDED_BY(mu) = false;  // the writer was woken and has not run dry
  size_t bytes GUARDED_BY(mu) = 0;      // of the messages in queue
  // Events lost to a full queue since the client was last told.
  uint64_t dropped GUARDED_BY(mu) = 0;
  uint64_t droppedCANLog GUARDED_BY(mu) = 0;
  // Set when the handshake is done, before the slot joins the hub.
  std::weak_ptr<httpserver::WsConn> conn;

  // Queues without waiting; false when full or closed. A client that lost
  // events gets the notice first, as soon as there is room for it and the
  // new event.
  bool offer(const std::shared_ptr<const std::string>& msg, bool isCANLog) {
    bool start = false;
    {
      base::MutexLock lk(mu);
      if (closed) return false;
      const size_t need = dropped ? 2 : 1;
      if (queue.size() + need > kClientQueueSize || (!queue.empty() && bytes + msg->size() > kClientQueueBytes)) {
        ++dropped;
        if (isCANLog) ++droppedCANLog;
        return false;
      }
      if (dropped) {
        queue.push_back(takeDroppedNotice());
        bytes += queue.back()->size();
      }
      queue.push_back(msg);
      bytes += msg->size();
      if (!writing) writing = start = true;
    }
    if (start) {
      if (auto c = conn.lock()) c->Wake();
    }
    return true;
  }

  // The writer's source; marks the writer idle when the queue is empty.
  std::shared_ptr<const std::string> next() {
    base::MutexLock lk(mu);
    if (closed) {
      writing = false;
      return nullptr;
    }
    if (queue.empty()) {
      // Nothing came after the losses: the notice is the last word.
      if (dropped) return takeDroppedNotice();
      writing = false;
      return nullptr;
    }
    auto msg = std::move(queue.front());
    queue.pop_front();
    bytes -= msg->size();
    return msg;
  }

  std::shared_ptr<const std::string> takeDroppedNotice() REQUIRES(mu) {
    std::string text = std::string(R"({"type":")") + kEventDropped + R"(","data":{"count":)" + std::to_string(dropped) +
                       R"(,"canlog":)" + std::to_string(droppedCANLog) + "}}";
    dropped = droppedCANLog = 0;
    return std::make_shared<const std::string>(std::move(text));
  }

  // Later events are dropped and the writer stops.
  void markClosed() {
    base::MutexLock lk(mu);
    closed = true;
    queue.clear();
    bytes = 0;
    writing = false;
  }
};

std::shared_ptr<hub> hub::New(base::LoggerPtr log) {
  auto h = std::shared_ptr<hub>(new hub());
  h->log_ = log ? std::move(log) : base::DefaultLogger();
  base::MutexLock lk(h->mu_);
  h->clients_ = std::make_shared<const ClientList>();
  h->subscribers_ = std::make_shared<const SubscriberList>();
  h->countListeners();
  return h;
}

void hub::handle(httpserver::ResponseWriter& w, httpserver::Request& r, const OriginTest& originAllowed) {
  // The checks of a WebSocket upgrader: a refused upgrade is answered with
  // the status text and logged.
  auto refuse = [&](int status, std::string_view why) {
    w.Header().Set("Sec-Websocket-Version", "13");
    httpserver::Error(w, httpserver::StatusText(status), status);
    log_->Warn("WebSocket 升级失败", {{"err", why}});
  };
  const char* notWS = "websocket: the client is not using the websocket protocol: ";
  if (!HeaderHasToken(r.headers, "Connection", "upgrade")) {
    return refuse(400, std::string(notWS) + "'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(r.headers, "Upgrade", "websocket")) {
    return refuse(400, std::string(notWS) + "'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") return refuse(405, std::string(notWS) + "request method is not GET");
  if (!HeaderHasToken(r.headers, "Sec-Websocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (originAllowed && !originAllowed(r.headers.Get("Origin"), r)) {
    return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!validKey(r.headers.Get("Sec-WebSocket-Key"))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value "
                  "of 16-byte length");
  }
  const bool offers = HeaderHasToken(r.headers, "Sec-WebSocket-Protocol", kEventSubprotocol);

  httpserver::WsOptions opts;
  if (offers) opts.subprotocol = kEventSubprotocol;
  opts.deliverMessages = false;  // whatever the client sends is read and thrown away
  opts.pingEvery = std::chrono::nanoseconds::zero();
  opts.writeLimit = kClientWriteLimit;
  opts.handshakeLimit = kHandshakeLimit;
  opts.sharedBatchLinger = clientTick_;
  opts.log = log_;

  auto slot = std::make_shared<clientSlot>();
  std::weak_ptr<hub> weak = shared_from_this();
  // Leaves the hub when the connection's callbacks go: after onClose, or
  // with the connection itself if its executor stopped before it could
  // close.
  struct leaveHub {
    std::weak_ptr<hub> h;
    std::shared_ptr<clientSlot> slot;
    ~leaveHub() {
      if (!slot) return;
      slot->markClosed();
      if (auto sh = h.lock()) sh->remove(slot.get());
    }
  };
  std::shared_ptr<leaveHub> leave(new leaveHub{weak, slot});
  httpserver::WsCallbacks cb;
  cb.onOpen = [weak, slot](const std::shared_ptr<httpserver::WsConn>& conn) {
    slot->conn = conn;
    if (auto h = weak.lock()) {
      h->add(slot);
    } else {
      conn->Close();
    }
  };
  cb.next = [slot] { return slot->next(); };
  cb.onClose = [leave, log = log_](const base::Error& handshakeError) {
    if (!handshakeError.ok()) log->Warn("WebSocket 升级失败", {{"err", handshakeError}});
  };
  if (!httpserver::ServeWebSocket(r, std::move(opts), std::move(cb))) {
    // A request without a socket (relayed): nothing to take over.
    refuse(500, "websocket: response does not implement http.Hijacker");
  }
}

void hub::add(const std::shared_ptr<clientSlot>& c) {
  base::MutexLock lk(mu_);
  auto next = std::make_shared<ClientList>(*clients_);
  next->push_back(c);
  clients_ = std::move(next);
  countListeners();
}

void hub::remove(const clientSlot* c) {
  base::MutexLock lk(mu_);
  auto it = std::find_if(clients_->begin(), clients_->end(), [c](const auto& p) { return p.get() == c; });
  if (it == clients_->end()) return;
  auto next = std::make_shared<ClientList>();
  next->reserve(clients_->size() - 1);
  for (const auto& p : *clients_) {
    if (p.get() != c) next->push_back(p);
  }
  clients_ = std::move(next);
  countListeners();
}

std::chrono::nanoseconds ClientBatchTick(size_t clients) {
  const size_t ticks = std::clamp<size_t>((clients + kClientsPerTick - 1) / kClientsPerTick, 1,
                                          static_cast<size_t>(kClientBatchLingerMax / kClientBatchLinger));
  return kClientBatchLinger * static_cast<int64_t>(ticks);
}

void hub::countListeners() {
  clientTick_->store(ClientBatchTick(clients_->size()).count(), std::memory_order_relaxed);
  const size_t all = clients_->size() + subscribers_->size();
  listeners_.store(all, std::memory_order_release);
  canLogListeners_.store(all - canLogOff_, std::memory_order_release);
}

template <class MakeData>
void hub::deliver(const std::string& type, bool isCANLog, std::shared_ptr<const std::string> text, MakeData makeData) {
  std::shared_ptr<const ClientList> clients;
  std::shared_ptr<const SubscriberList> subscribers;
  {
    base::MutexLock lk(mu_);
    clients = clients_;
    subscribers = subscribers_;
  }
  for (const auto& c : *clients) c->offer(text, isCANLog);
  if (subscribers->empty()) return;
  events::Event ev{type, makeData(), std::move(text)};
  for (const auto& q : *subscribers) q->Offer(ev);
}

void hub::broadcast(const std::string& type, const nlohmann::ordered_json& data) {
  if (!listening()) return;
  std::string text;
  try {
    // Encoded like every API response (HTML-safe escapes, invalid UTF-8
    // replaced).
    text = events::Text(type, data);
  } catch (const nlohmann::json::exception&) {
    return;  // a payload that cannot be encoded goes to nobody
  }
  deliver(type, false, std::make_shared<const std::string>(std::move(text)), [&] { return data; });
}

void hub::broadcastCANLog(const canlog::Entry& e) {
  if (!canLogListening()) return;
  std::string text;
  text.reserve(224);
  text += R"({"type":"canlog","data":)";
  canlog::AppendJSON(text, e);
  text += '}';
  deliver(kEventCANLog, true, std::make_shared<const std::string>(std::move(text)),
          [&] { return nlohmann::ordered_json(e); });
}

events::EventSubscription hub::subscribe(size_t capacity) {
  auto q = std::make_shared<events::EventQueue>(std::max<size_t>(capacity, 1));
  {
    base::MutexLock lk(mu_);
    auto next = std::make_shared<SubscriberList>(*subscribers_);
    next->push_back(q);
    subscribers_ = std::move(next);
    countListeners();
  }
  std::weak_ptr<hub> weak = shared_from_this();
  // The subscription's own state, changed under the hub's lock: whether it
  // has ended, and whether it has turned CAN log off.
  struct state {
    bool ended = false;
    bool canLogOff = false;
  };
  auto st = std::make_shared<state>();
  std::weak_ptr<events::EventQueue> wq = q;
  auto unsubscribe = [weak, wq, st] {
    auto h = weak.lock();
    if (!h) return;
    base::MutexLock lk(h->mu_);
    if (st->ended) return;
    st->ended = true;
    if (st->canLogOff) h->canLogOff_--;
    auto target = wq.lock();
    auto next = std::make_shared<SubscriberList>();
    for (const auto& s : *h->subscribers_) {
      if (s != target) next->push_back(s);
    }
    h->subscribers_ = std::move(next);
    h->countListeners();
  };
  auto wantCANLog = [weak, st](bool want) {
    auto h = weak.lock();
    if (!h) return;
    base::MutexLock lk(h->mu_);
    if (st->ended || st->canLogOff == !want) return;
    st->canLogOff = !want;
    if (want) {
      h->canLogOff_--;
    } else {
      h->canLogOff_++;
    }
    h->countListeners();
  };
  return {q, std::move(unsubscribe), std::move(wantCANLog)};
}

void hub::closeAll() {
  std::shared_ptr<const ClientList> clients;
  {
    base::MutexLock lk(mu_);
    clients = clients_;
  }
  for (const auto& c : *clients) {
    if (auto conn = c->conn.lock()) conn->Close();
  }
}

bool hub::listening() const { return listeners_.load(std::memory_order_acquire) != 0; }

bool hub::canLogListening() const { return canLogListeners_.load(std::memory_order_acquire) != 0; }

size_t hub::clientCount() const {
  base::MutexLock lk(mu_);
  return clients_->size();
}

size_t hub::subscriberCount() const {
  base::MutexLock lk(mu_);
  return subscribers_->size();
}

}  // namespace api
