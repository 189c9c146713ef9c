#include "cloud/nats_link.h"

#include <nats/nats.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace cloud {

const base::Error ErrNoResponders = base::Error::New("nats: no responders");

namespace {

base::Error natsError(const char* what, natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string detail = last && *last ? last : natsStatus_GetText(s);
  return base::Errorf("%s: %s", what, detail);
}

}  // namespace

// What the connection's callbacks use. The library calls them on a thread
// of its own, even after Close has returned; the closed callback comes last
// and frees this. Once the link is closed nothing is logged any more (the
// logger's sink may be gone by then).
struct NatsLink::callbacks {
  std::mutex mu;
  base::LoggerPtr log;
  bool quiet = false;

  template <typename F>
  static void with(void* closure, F f) {
    auto* cb = static_cast<callbacks*>(closure);
    std::lock_guard l(cb->mu);
    if (!cb->quiet) f(*cb->log);
  }
  static void disconnected(natsConnection*, void* closure) {
    with(closure, [](base::Logger& log) { log.Warn("与 NATS 的连接已断开，正在重连"); });
  }
  static void reconnected(natsConnection*, void* closure) {
    with(closure, [](base::Logger& log) { log.Info("已重新连接 NATS"); });
  }
  // A slow consumer loses messages of that subscription only (events for
  // the browsers of this node); worth a line, not more.
  static void asyncError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
    with(closure, [err](base::Logger& log) { log.Warn("NATS 异步错误", {{"err", natsStatus_GetText(err)}}); });
  }
  static void closed(natsConnection*, void* closure) { delete static_cast<callbacks*>(closure); }
};

// The handler and the bookkeeping that lets a destructor wait for a
// running call (unless it runs inside that very call).
struct NatsLink::Subscription::state {
  Handler handler;
  base::LoggerPtr log;
  natsSubscription* sub = nullptr;
  std::mutex mu;
  std::condition_variable idle;
  bool active = true;
  int running = 0;
  std::thread::id runningOn;
};

namespace {

void deliver(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& st = **static_cast<std::shared_ptr<NatsLink::Subscription::state>*>(closure);
  {
    std::lock_guard l(st.mu);
    if (!st.active) {
      natsMsg_Destroy(msg);
      return;
    }
    ++st.running;
    st.runningOn = std::this_thread::get_id();
  }
  const char* reply = natsMsg_GetReply(msg);
  NatsLink::Message m{natsMsg_GetSubject(msg),
                      std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))),
                      reply ? std::string_view(reply) : std::string_view()};
  // A handler that throws loses this message only; the library's delivery
  // thread, and the process, go on.
  try {
    st.handler(m);
  } catch (const std::exception& e) {
    if (st.log) st.log->Error("NATS 消息处理异常", {{"err", std::string_view(e.what())}});
  } catch (...) {
    if (st.log) st.log->Error("NATS 消息处理异常", {{"err", std::string_view("unknown exception")}});
  }
  natsMsg_Destroy(msg);
  {
    std::lock_guard l(st.mu);
    --st.running;
  }
  st.idle.notify_all();
}

void complete(void* closure) { delete static_cast<std::shared_ptr<NatsLink::Subscription::state>*>(closure); }

}  // namespace

NatsLink::Subscription::~Subscription() {
  {
    std::unique_lock l(s_->mu);
    s_->active = false;
    // From inside its own handler the call cannot be waited for; it ends
    // right after this returns and nothing new starts.
    if (s_->runningOn != std::this_thread::get_id()) s_->idle.wait(l, [&] { return s_->running == 0; });
  }
  natsSubscription_Unsubscribe(s_->sub);
  natsSubscription_Destroy(s_->sub);
}

base::Result<std::unique_ptr<NatsLink>> NatsLink::Connect(const std::string& url, const std::string& name,
                                                          base::LoggerPtr log) {
  std::unique_ptr<NatsLink> link(new NatsLink());
  link->log_ = log ? std::move(log) : base::DefaultLogger();
  auto cb = std::make_unique<callbacks>();
  cb->log = link->log_;
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) return natsError("nats options", s);
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> owned(opts, natsOptions_Destroy);
  // Every option below is a plain setter that fails only on bad input.
  if ((s = natsOptions_SetURL(opts, std::string(base::TrimSpace(url)).c_str())) != NATS_OK) {
    return base::Error::New("NATS 地址无效");
  }
  natsOptions_SetName(opts, name.c_str());
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 250);
  // Many per-controller subscriptions share a few delivery threads
  // instead of one thread each.
  natsOptions_UseGlobalMessageDelivery(opts, true);
  // A node never needs its own messages: what it publishes it has
  // already delivered to its own browsers.
  natsOptions_SetNoEcho(opts, true);
  // Relays wait on every hop: write each message at once rather than
  // leave it to the flusher thread (measured: a relay through a second
  // node took 1.77x the one-node time with buffering, 1.37x without, at
  // the same events per CPU-second).
  natsOptions_SetSendAsap(opts, true);
  natsOptions_SetDisconnectedCB(opts, callbacks::disconnected, cb.get());
  natsOptions_SetReconnectedCB(opts, callbacks::reconnected, cb.get());
  natsOptions_SetErrorHandler(opts, callbacks::asyncError, cb.get());
  natsOptions_SetClosedCB(opts, callbacks::closed, cb.get());
  s = natsConnection_Connect(&link->conn_, opts);
  if (s != NATS_OK) return natsError("连接 NATS", s);
  // From here the closed callback owns it.
  link->callbacks_ = cb.release();
  return link;
}

NatsLink::~NatsLink() {
  if (!conn_) return;
  {
    std::lock_guard l(callbacks_->mu);
    callbacks_->quiet = true;
  }
  natsConnection_Close(conn_);
  natsConnection_Destroy(conn_);
}

base::Result<std::unique_ptr<NatsLink::Subscription>> NatsLink::Subscribe(const std::string& subject, Handler handler) {
  auto st = std::make_shared<Subscription::state>();
  st->handler = std::move(handler);
  st->log = log_ ? log_ : base::DefaultLogger();
  auto* closure = new std::shared_ptr<Subscription::state>(st);
  natsStatus s = natsConnection_Subscribe(&st->sub, conn_, subject.c_str(), deliver, closure);
  if (s != NATS_OK) {
    delete closure;
    return natsError("NATS 订阅", s);
  }
  // The closure is freed once the library has finished with the
  // subscription, after its last delivery.
  if (natsSubscription_SetOnCompleteCB(st->sub, complete, closure) != NATS_OK) {
    natsSubscription_Unsubscribe(st->sub);
    natsSubscription_Destroy(st->sub);
    // Without the completion callback nobody knows when the library is
    // done with the closure; keeping it is the safe choice.
    return base::Error::New("NATS 订阅: 无法设置完成回调");
  }
  return std::unique_ptr<Subscription>(new Subscription(std::move(st)));
}

base::Error NatsLink::Publish(const std::string& subject, std::string_view data) {
  natsStatus s = natsConnection_Publish(conn_, subject.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return natsError("NATS 发布", s);
  return {};
}

base::Result<std::string> NatsLink::Request(const std::string& subject, std::string_view data,
                                            std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return base::ErrDeadlineExceeded;
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, conn_, subject.c_str(), data.data(), static_cast<int>(data.size()),
                                        timeout.count());
  if (s == NATS_NO_RESPONDERS) return ErrNoResponders;
  if (s == NATS_TIMEOUT) return base::ErrDeadlineExceeded;
  if (s != NATS_OK) return natsError("NATS 请求", s);
  std::string out(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return out;
}

base::Error NatsLink::Flush(std::chrono::milliseconds timeout) {
  natsStatus s = natsConnection_FlushTimeout(conn_, timeout.count());
  if (s != NATS_OK) return natsError("NATS flush", s);
  return {};
}

std::string NatsLogName(std::string_view url) {
  std::string out;
  std::string_view rest = base::TrimSpace(url);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view one = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (auto scheme = one.find("://"); scheme != std::string_view::npos) one.remove_prefix(scheme + 3);
    one = one.substr(0, one.find_first_of("/?"));
    // Credentials come before the last '@'.
    if (auto at = one.rfind('@'); at != std::string_view::npos) one.remove_prefix(at + 1);
    if (one.empty()) continue;
    if (!out.empty()) out += ',';
    out += one;
  }
  return out;
}

bool NatsLink::Connected() const { return conn_ && natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED; }

}  // namespace cloud
