#include "api/hub.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/respond.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpserver/upgrade.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.type;
  if (!e.data.is_null()) j["data"] = e.data;
}

namespace {

// Whether a comma-separated header (all its values) holds token, ignoring
// letter case.
bool headerHasToken(const httpserver::Headers& h, std::string_view key, std::string_view token) {
  for (const auto& v : h.Values(key)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (base::EqualFoldASCII(base::TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool validKey(std::string_view key) {
  // Base64 of 16 bytes: 22 characters and "==".
  key = base::TrimSpace(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

}  // namespace

// The hub's side of one connection: the bounded queue of encoded messages
// and the means to wake the connection's writer. It does not own the
// connection, so the hub never keeps a connection (and its socket) alive.
struct hub::clientSlot {
  base::Mutex mu;
  std::deque<std::shared_ptr<const std::string>> queue GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool writing GUARDED_BY(mu) = false;  // a write is queued or in flight
  // Posts the writer onto the connection's executor; set before the slot
  // joins the hub, never changed afterwards.
  std::function<void()> wake;
  std::function<void()> close;

  // Queues without waiting; false when full or closed.
  bool offer(const std::shared_ptr<const std::string>& msg) {
    bool start = false;
    {
      base::MutexLock lk(mu);
      if (closed || queue.size() >= kClientQueueSize) return false;
      queue.push_back(msg);
      if (!writing) writing = start = true;
    }
    if (start) wake();
    return true;
  }
};

// One WebSocket connection over a plain or TLS stream. Every member is used
// only on the connection's executor (a strand), except the slot, which has
// its own lock.
template <class Stream>
class wsSession : public std::enable_shared_from_this<wsSession<Stream>> {
 public:
  wsSession(std::weak_ptr<hub> h, base::LoggerPtr log, Stream&& stream, asio::any_io_executor ex)
      : hub_(std::move(h)), log_(std::move(log)), ex_(ex), ws_(std::move(stream)), watchdog_(ex),
        slot_(std::make_shared<hub::clientSlot>()) {}

  ~wsSession() {
    if (auto h = hub_.lock()) h->remove(slot_.get());
  }

  void start(beast::http::request<beast::http::string_body> req, bool offersSubprotocol) {
    auto self = this->shared_from_this();
    std::weak_ptr<wsSession> weak = self;
    slot_->wake = [weak, ex = ex_] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->writeNext();
      });
    };
    slot_->close = [weak, ex = ex_] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->closeClient();
      });
    };
    // The hub has its own limit for writes; the transport's timers stay off
    // except for the handshake, which a client that never reads its answer
    // could otherwise hold open for ever.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
    ws_.read_message_max(0);  // messages are discarded piecewise, never collected
    ws_.set_option(websocket::stream_base::decorator([offersSubprotocol](websocket::response_type& res) {
      if (offersSubprotocol) res.set(beast::http::field::sec_websocket_protocol, kEventSubprotocol);
    }));
    req_ = std::move(req);
    ws_.async_accept(req_, [self](beast::error_code ec) { self->onAccept(ec); });
  }

 private:
  void onAccept(beast::error_code ec) {
    req_ = {};
    if (ec) {
      log_->Warn("WebSocket 升级失败", {{"err", ec.message()}});
      closeSocket();
      return;
    }
    ws_.text(true);
    auto h = hub_.lock();
    if (!h) {
      closeSocket();
      return;
    }
    h->add(slot_);
    readNext();
  }

  // Whatever the client sends is read and thrown away, a piece at a time.
  void readNext() {
    readBuf_.clear();
    ws_.async_read_some(readBuf_, 4096, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closeClient();
        if (auto h = self->hub_.lock()) h->remove(self->slot_.get());
        return;
      }
      self->readNext();
    });
  }

  void writeNext() {
    if (inFlight_) return;
    std::shared_ptr<const std::string> msg;
    {
      base::MutexLock lk(slot_->mu);
      if (slot_->closed || slot_->queue.empty()) {
        slot_->writing = false;
        return;
      }
      msg = std::move(slot_->queue.front());
      slot_->queue.pop_front();
    }
    inFlight_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    armWatchdog();
    ws_.async_write(asio::buffer(*msg), [self = this->shared_from_this(), msg](beast::error_code ec, size_t) {
      self->inFlight_ = false;
      if (ec) {
        self->closeClient();
        return;
      }
      self->writeNext();
    });
  }

  // One timer per connection, re-armed lazily: it fires at the deadline of
  // the write in flight when it was armed and, if a later write is in flight
  // by then, waits again for that one's deadline.
  void armWatchdog() {
    if (watchdogArmed_) return;
    watchdogArmed_ = true;
    watchdog_.expires_at(writeStarted_ + kClientWriteLimit);
    watchdog_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->watchdogArmed_ = false;
      if (ec || self->closed_ || !self->inFlight_) return;
      if (std::chrono::steady_clock::now() >= self->writeStarted_ + kClientWriteLimit) {
        self->log_->Debug("WebSocket 写超时，关闭连接");
        self->closeClient();
        return;
      }
      self->armWatchdog();
    });
  }

  // Once: mark the slot closed (later events are dropped, the writer stops)
  // and close the network connection, which ends the reader.
  void closeClient() {
    if (closed_) return;
    closed_ = true;
    {
      base::MutexLock lk(slot_->mu);
      slot_->closed = true;
      slot_->queue.clear();
      slot_->writing = false;
    }
    watchdog_.cancel();
    closeSocket();
  }

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::weak_ptr<hub> hub_;
  base::LoggerPtr log_;
  asio::any_io_executor ex_;
  websocket::stream<Stream> ws_;
  asio::steady_timer watchdog_;
  std::shared_ptr<hub::clientSlot> slot_;
  beast::http::request<beast::http::string_body> req_;
  beast::flat_buffer readBuf_;
  bool inFlight_ = false;
  bool watchdogArmed_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
};

std::shared_ptr<hub> hub::New(base::LoggerPtr log, OriginTest originAllowed) {
  auto h = std::shared_ptr<hub>(new hub());
  h->log_ = log ? std::move(log) : base::DefaultLogger();
  h->originAllowed_ = std::move(originAllowed);
  base::MutexLock lk(h->mu_);
  h->clients_ = std::make_shared<const ClientList>();
  h->subscribers_ = std::make_shared<const SubscriberList>();
  return h;
}

void hub::handle(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The checks of a WebSocket upgrader: a refused upgrade is answered with
  // the status text and logged.
  auto refuse = [&](int status, std::string_view why) {
    w.Header().Set("Sec-Websocket-Version", "13");
    httpserver::Error(w, httpserver::StatusText(status), status);
    log_->Warn("WebSocket 升级失败", {{"err", why}});
  };
  const char* notWS = "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(r.headers, "Connection", "upgrade")) {
    return refuse(400, std::string(notWS) + "'upgrade' token not found in 'Connection' header");
  }
  if (!headerHasToken(r.headers, "Upgrade", "websocket")) {
    return refuse(400, std::string(notWS) + "'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") return refuse(405, std::string(notWS) + "request method is not GET");
  if (!headerHasToken(r.headers, "Sec-Websocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (originAllowed_ && !originAllowed_(r.headers.Get("Origin"), r)) {
    return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!validKey(r.headers.Get("Sec-WebSocket-Key"))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value "
                  "of 16-byte length");
  }
  const bool offers = headerHasToken(r.headers, "Sec-WebSocket-Protocol", kEventSubprotocol);

  auto up = r.Hijack();
  if (!up) {
    // A request without a socket (relayed): nothing to take over.
    return refuse(500, "websocket: response does not implement http.Hijacker");
  }
  if (up->buffer.size() != 0) {
    // A client speaks only after the handshake answer; bytes sent before it
    // cannot belong to a valid exchange.
    log_->Debug("WebSocket 握手前收到多余数据，已丢弃", {{"count", up->buffer.size()}});
  }
  std::weak_ptr<hub> weak = shared_from_this();
  std::visit(
      [&](auto& stream) {
        using S = std::remove_reference_t<decltype(*stream)>;
        auto session = std::make_shared<wsSession<S>>(weak, log_, std::move(*stream), up->executor);
        asio::post(up->executor, [session, req = std::move(up->request), offers]() mutable {
          session->start(std::move(req), offers);
        });
      },
      up->stream);
}

void hub::add(const std::shared_ptr<clientSlot>& c) {
  base::MutexLock lk(mu_);
  auto next = std::make_shared<ClientList>(*clients_);
  next->push_back(c);
  clients_ = std::move(next);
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
}

void hub::broadcast(const std::string& type, const nlohmann::ordered_json& data) {
  std::shared_ptr<const ClientList> clients;
  std::shared_ptr<const SubscriberList> subscribers;
  {
    base::MutexLock lk(mu_);
    clients = clients_;
    subscribers = subscribers_;
  }
  if (clients->empty() && subscribers->empty()) return;
  if (!clients->empty()) {
    std::string text;
    try {
      // Encoded like every API response (HTML-safe escapes, invalid UTF-8
      // replaced).
      text = "{\"type\":";
      text += jsonText(json(type));
      if (!data.is_null()) {
        text += ",\"data\":";
        text += jsonText(data);
      }
      text += "}";
    } catch (const nlohmann::json::exception&) {
      return;  // a payload that cannot be encoded (invalid UTF-8) goes to nobody
    }
    auto msg = std::make_shared<const std::string>(std::move(text));
    for (const auto& c : *clients) c->offer(msg);
  }
  for (const auto& q : *subscribers) q->Offer(Event{type, data});
}

EventSubscription hub::subscribe(size_t capacity) {
  auto q = std::make_shared<EventQueue>(std::max<size_t>(capacity, 1));
  {
    base::MutexLock lk(mu_);
    auto next = std::make_shared<SubscriberList>(*subscribers_);
    next->push_back(q);
    subscribers_ = std::move(next);
  }
  std::weak_ptr<hub> weak = shared_from_this();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<EventQueue> wq = q;
  return {q, [weak, wq, once] {
            if (once->exchange(true)) return;
            auto h = weak.lock();
            auto target = wq.lock();
            if (!h || !target) return;
            base::MutexLock lk(h->mu_);
            auto next = std::make_shared<SubscriberList>();
            for (const auto& s : *h->subscribers_) {
              if (s != target) next->push_back(s);
            }
            h->subscribers_ = std::move(next);
          }};
}

void hub::closeAll() {
  std::shared_ptr<const ClientList> clients;
  {
    base::MutexLock lk(mu_);
    clients = clients_;
  }
  for (const auto& c : *clients) c->close();
}

bool hub::listening() const {
  base::MutexLock lk(mu_);
  return !clients_->empty() || !subscribers_->empty();
}

size_t hub::clientCount() const {
  base::MutexLock lk(mu_);
  return clients_->size();
}

size_t hub::subscriberCount() const {
  base::MutexLock lk(mu_);
  return subscribers_->size();
}

}  // namespace api
