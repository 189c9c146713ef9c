#include "cloudclient/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/threads.h"
#include "cloudclient/http.h"
#include "cloudclient/internal.h"
#include "cloudclient/net.h"
#include "cloudprotocol/protocol.h"

namespace cloudclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Sent with kArch in the enrolment body and again as headers of each handshake. The architecture
// is the build target under Go's names, so an x86-64 build reports "amd64".
constexpr std::string_view kOS = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#else
constexpr std::string_view kArch = "unknown";
#endif

constexpr size_t kResponseQueue = 16;
constexpr size_t kUrgentQueue = 8;
// Workers of relayed requests and the requests that may wait for one; a
// request beyond them is answered at once that the controller is busy.
constexpr size_t kRelayWorkers = 4;
constexpr size_t kRelayQueue = 32;
// Busy answers waiting to be written, beyond the response queue.
constexpr size_t kBusyAnswers = 256;
constexpr size_t kEventQueue = 512;

// Go's path.Clean for a rooted path.
std::string cleanPath(const std::string& p) {
  // "." and empty segments vanish and ".." removes the segment before it, but never climbs above
  // the root: "/a//b/../c/" becomes "/a/c" and "/../x" becomes "/x". The loop condition is <= so
  // that a final segment without a slash, even an empty one, is still visited.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// The base URL with a service path joined onto its path; "https" may turn
// into "wss" and everything else into "ws".
std::string serviceURL(const std::string& base, std::string_view elem, bool websocketScheme = false) {
  // The result is used without a check, so base must be an address that parses; callers pass
  // baseURL_, which went through normalizeCloudURL(). Only scheme, authority and path are carried
  // over. A base path of "/x/" joined with "api/v1/device/link" gives "/x//api/v1/device/link",
  // which cleanPath() reduces to "/x/api/v1/device/link".
  auto u = boost::urls::parse_uri(base);
  std::string scheme(u->scheme());
  if (websocketScheme) scheme = scheme == "https" ? "wss" : "ws";
  return scheme + "://" + std::string(u->encoded_authority()) +
         cleanPath(std::string(u->encoded_path()) + "/" + std::string(elem));
}

// A failed enrol or link exchange that the cloud did not decide: text as
// it was, recognisable as ErrCloudUnreachable besides its own cause.
base::Error unreachable(base::Error err) {
  std::string text = err.Text();
  std::vector<base::Error> causes = err.Causes();
  if (causes.empty()) causes.push_back(err);
  causes.push_back(ErrCloudUnreachable);
  return base::Error::Make<base::ErrorRecord>(std::move(text), std::move(causes));
}

// A gateway in front of the cloud answers these while the cloud is down.
bool gatewayStatus(int status) { return status == 502 || status == 503 || status == 504; }

// The cloud's answer to a handshake or link request with the secret of a
// controller it removed: the status and the header together, so that a
// gateway's 410 is not taken for it.
bool toldRemoved(int status, std::string_view header) {
  return status == cloudprotocol::kDeviceRemovedStatus && base::TrimSpace(header) == "1";
}

// The answer of an enrol or link request: the envelope's message when it
// has one, else the status.
base::Result<std::string> judge(const PostResult& r, bool needSecret) {
  int code = -1;
  std::string message, secret;
  bool decoded = false;
  try {
    // The first JSON value of the body, like a stream decoder: whatever
    // follows it is not looked at.
    std::istringstream in(r.body);
    nlohmann::json env;
    in >> env;
    decoded = env.is_object();
    if (decoded) {
      if (auto it = env.find("message"); it != env.end() && it->is_string()) message = it->get<std::string>();
      if (auto it = env.find("code"); it != env.end()) {
        if (it->is_number_integer()) {
          code = it->get<int>();
        } else if (!it->is_null()) {
          decoded = false;
        }
      } else {
        code = 0;
      }
      if (auto it = env.find("data"); it != env.end() && !it->is_null()) {
        if (!it->is_object()) {
          decoded = false;
        } else if (auto s = it->find("secret"); s != it->end() && !s->is_null()) {
          if (s->is_string()) {
            secret = s->get<std::string>();
          } else {
            decoded = false;
          }
        }
      }
    }
  } catch (const std::exception&) {
    decoded = false;
  }
  if (!decoded || r.status != 200 || code != 0 || (needSecret && secret.empty())) {
    base::Error err = base::Error::New(message.empty() ? base::Sprintf("云服务返回 HTTP %d", r.status) : message);
    if (gatewayStatus(r.status)) return unreachable(err);
    return err;
  }
  return secret;
}

// Outgoing messages of one connection: answers to stop requests (8), then
// other responses (16; producers wait for room), then events (512, dropped
// when full). The writer takes them one at a time.
class Outbox {
 public:
  enum class Kind { kStop, kResponse, kEvent, kPing };

  // Waits for room; false when the connection stopped first. An urgent
  // response (the answer to a stop) goes out before every other one.
  bool pushResponse(std::string text, bool urgent = false) {
    base::UniqueLock lock(mu_);
    auto& q = urgent ? urgent_ : responses_;
    const size_t room = urgent ? kUrgentQueue : kResponseQueue;
    cv_.wait(lock.native(), [&] {
      mu_.AssertHeld();
      return stopped_ || q.size() < room;
    });
    if (stopped_) return false;
    q.push_back(std::move(text));
    cv_.notify_all();
    return true;
  }

  // Without waiting (from the reading thread), with room for a burst of
  // short answers beyond the queue's own; false when there is none.
  bool offerResponse(std::string text) {
    base::MutexLock lock(mu_);
    if (stopped_ || responses_.size() >= kResponseQueue + kBusyAnswers) return false;
    responses_.push_back(std::move(text));
    cv_.notify_all();
    return true;
  }

  // Never waits, so the event pump keeps draining its source while the socket is slow. False means
  // the event was dropped, either because the queue is full or because the connection stopped.
  bool offerEvent(std::string text) {
    base::MutexLock lock(mu_);
    if (stopped_ || events_.size() >= kEventQueue) return false;
    events_.push_back(std::move(text));
    cv_.notify_all();
    return true;
  }

  void stop() {
    base::MutexLock lock(mu_);
    // Stopping is final for this Outbox, and messages still queued are never written, since next()
    // checks this flag first. Each connection creates a new one.
    stopped_ = true;
    cv_.notify_all();
  }

  // The next thing to write: a response first, then a ping when pingAt has
  // passed, then an event.
  Kind next(std::chrono::steady_clock::time_point pingAt, std::string& text) {
    base::UniqueLock lock(mu_);
    cv_.wait_until(lock.native(), pingAt, [&] {
      mu_.AssertHeld();
      return stopped_ || !urgent_.empty() || !responses_.empty() || !events_.empty();
    });
    if (stopped_) return Kind::kStop;
    if (!urgent_.empty()) {
      text = std::move(urgent_.front());
      urgent_.pop_front();
      cv_.notify_all();
      return Kind::kResponse;
    }
    if (!responses_.empty()) {
      text = std::move(responses_.front());
      responses_.pop_front();
      cv_.notify_all();
      return Kind::kResponse;
    }
    if (std::chrono::steady_clock::now() >= pingAt) return Kind::kPing;
    text = std::move(events_.front());
    events_.pop_front();
    return Kind::kEvent;
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> urgent_ GUARDED_BY(mu_);
  std::deque<std::string> responses_ GUARDED_BY(mu_);
  std::deque<std::string> events_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

const base::Error ErrCloudUnreachable = base::Error::New("云服务暂时无法访问，将自动重试");

std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, double jitter, double u) {
  if (jitter <= 0) return delay;
  u = std::clamp(u, 0.0, 1.0);
  const double factor = 1.0 - jitter + 2.0 * jitter * u;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * factor));
}

const base::Error ErrRemoved = base::Error::New("控制器已从云端移除，需要重新登记");

HandshakeError::HandshakeError(int status)
    : base::ErrorRecord(base::Sprintf("云端拒绝控制器连接: HTTP %d", status)), status_(status) {}

RelayPools::RelayPools(base::LoggerPtr log)
    : ordinary("云中继请求", kRelayWorkers, kRelayQueue, log), stop("云中继急停请求", 1, kUrgentQueue, log) {}

// Relayed requests still being served, so that Run can wait for them
// (bounded) before it returns.
struct Client::Inflight {
  base::Mutex mu;
  std::condition_variable cv;
  int count GUARDED_BY(mu) = 0;

  // Must run before the request's thread starts. If the thread counted itself, waitDispatches()
  // could see 0 while a request was just being launched.
  void add() {
    base::MutexLock lock(mu);
    ++count;
  }
  void done() {
    base::MutexLock lock(mu);
    if (--count == 0) cv.notify_all();
  }
};

base::Result<std::shared_ptr<Client>> Client::Open(Config config) {
  if (!config.handler) return base::Error::New("云连接缺少本地 HTTP handler");
  config.deviceID = std::string(base::TrimSpace(config.deviceID));
  if (config.deviceID.empty()) return base::Error::New("云连接缺少控制器 ID");
  ASSIGN_OR_RETURN(State st, loadState(config.statePath));
  std::string addr(base::TrimSpace(config.cloudURL));
  if (addr.empty()) addr = st.cloudURL;
  if (addr.empty()) return ErrNotEnrolled;
  ASSIGN_OR_RETURN(std::string baseURL, normalizeCloudURL(addr));
  config.enrollmentCode = std::string(base::TrimSpace(config.enrollmentCode));
  if (!st.secret.empty() && (st.deviceID != config.deviceID || st.cloudURL != baseURL)) {
    // Enrolled elsewhere or as another controller: only a new code may
    // replace that enrolment.
    if (config.enrollmentCode.empty()) return ErrIdentityChanged;
    st = State{};
  }
  std::shared_ptr<Client> c(new Client());
  c->log_ = config.log ? config.log : base::DefaultLogger();
  if (!config.sleep) config.sleep = base::SleepFor;
  if (!config.random) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mu = std::make_shared<base::Mutex>();
    config.random = [gen, mu] {
      base::MutexLock lock(*mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
    };
  }
  c->cfg_ = std::move(config);
  c->state_ = std::move(st);
  c->baseURL_ = std::move(baseURL);
  c->inflight_ = std::make_shared<Inflight>();
  c->pools_ = std::make_shared<RelayPools>(c->log_);
  return c;
}

Client::~Client() = default;

base::Error Client::EnsureEnrolled(const base::ContextPtr& ctx) {
  const std::string code = cfg_.enrollmentCode;
  base::Error err;
  if (!state_.secret.empty()) {
    if (code.empty()) return {};
    err = link(ctx, code);
  } else {
    if (code.empty()) return ErrNotEnrolled;
    err = enroll(ctx, code);
  }
  if (err.ok()) cfg_.enrollmentCode.clear();
  return err;
}

base::Error Client::addProof(nlohmann::ordered_json& body, const std::string& code) {
  if (cfg_.keyPath.empty()) return {};
  ASSIGN_OR_RETURN(auto key, DeviceKey::LoadOrCreate(cfg_.keyPath));
  ASSIGN_OR_RETURN(std::string sig, key->Sign(ProofMessage(code, cfg_.deviceID)));
  body["proof"] = base::Base64Encode(sig);
  body["publicKey"] = base::Base64Encode(key->PublicKey());
  return {};
}

base::Error Client::enroll(const base::ContextPtr& ctx, const std::string& code) {
  nlohmann::ordered_json body = {{"arch", kArch},           {"code", code}, {"id", cfg_.deviceID},
                                 {"name", cfg_.deviceName}, {"os", kOS},    {"version", cfg_.version}};
  RETURN_IF_ERROR(addProof(body, code));
  auto r = Post(ctx, serviceURL(baseURL_, "api/v1/device/enroll"), {{"Content-Type", "application/json"}},
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), cfg_.timing.httpLimit,
                kEnrollAnswerLimit);
  if (!r.ok()) return unreachable(base::Errorf("连接云服务登记控制器: %w", r.error()));
  ASSIGN_OR_RETURN(std::string secret, judge(*r, true));
  State st{1, baseURL_, cfg_.deviceID, secret};
  RETURN_IF_ERROR(saveState(cfg_.statePath, st));
  state_ = std::move(st);
  log_->Info("控制器已完成云端登记", {{"cloud", baseURL_}, {"device", cfg_.deviceID}});
  return {};
}

base::Error Client::link(const base::ContextPtr& ctx, const std::string& code) {
  nlohmann::ordered_json body = {{"code", code}};
  RETURN_IF_ERROR(addProof(body, code));
  auto r = Post(ctx, serviceURL(baseURL_, "api/v1/device/link"),
                {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + state_.secret},
                 {std::string(cloudprotocol::kDeviceIDHeader), cfg_.deviceID}},
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), cfg_.timing.httpLimit,
                kEnrollAnswerLimit);
  if (!r.ok()) return unreachable(base::Errorf("连接云服务关联控制器: %w", r.error()));
  if (toldRemoved(r->status, r->Header(cloudprotocol::kDeviceRemovedHeader))) {
    // Removed from the cloud while it was away: the code still enrols it
    // afresh.
    forgetEnrolment();
    log_->Warn("控制器已从云端移除，以接入码重新登记", {{"cloud", baseURL_}, {"device", cfg_.deviceID}});
    return enroll(ctx, code);
  }
  auto judged = judge(*r, false);
  if (!judged.ok()) return judged.error();
  log_->Info("控制器已关联当前云账号", {{"cloud", baseURL_}, {"device", cfg_.deviceID}});
  return {};
}

base::Error Client::Run(const base::ContextPtr& ctx) {
  std::chrono::nanoseconds delay = cfg_.timing.firstRetryDelay;
  auto backOff = [&] { delay = std::min(delay * 2, cfg_.timing.maxRetryDelay); };
  // An enrolment (or link) the cloud could not be reached for is tried
  // again with the same back-off as the connection; one it refused ends Run.
  while (!ctx->Done()) {
    base::Error err = EnsureEnrolled(ctx);
    if (err.ok()) break;
    if (ctx->Done()) return {};
    if (!base::Is(err, ErrCloudUnreachable)) return err;
    std::chrono::nanoseconds wait = nextWait(delay);
    log_->Warn("云服务暂时无法登记控制器，准备重试", {{"err", err}, {"retryIn", wait}});
    if (!cfg_.sleep(ctx, wait).ok()) return {};
    backOff();
  }
  delay = cfg_.timing.firstRetryDelay;
  while (!ctx->Done()) {
    std::chrono::nanoseconds upFor{0};
    base::Error err = connectAndServe(ctx, upFor);
    if (base::Is(err, ErrRemoved)) {
      forgetEnrolment();
      log_->Warn("控制器已从云端移除，云连接停止", {{"cloud", baseURL_}, {"device", cfg_.deviceID}});
      waitDispatches(5s);
      return ErrRemoved;
    }
    if (ctx->Done()) break;
    // A connection that held for a while was a working link: the cloud
    // (or the network) restarted, so come back quickly. A link that drops
    // right after it was made keeps backing off.
    if (upFor >= cfg_.timing.stableAfter) delay = cfg_.timing.firstRetryDelay;
    std::chrono::nanoseconds wait = nextWait(delay);
    log_->Warn("云连接已断开，准备重连", {{"err", err}, {"retryIn", wait}});
    if (!cfg_.sleep(ctx, wait).ok()) break;
    backOff();
  }
  waitDispatches(5s);
  return {};
}

void Client::forgetEnrolment() {
  std::error_code ec;
  std::filesystem::remove(cfg_.statePath, ec);
  state_ = State{};
}

std::chrono::nanoseconds Client::nextWait(std::chrono::nanoseconds delay) {
  return jittered(delay, cfg_.timing.jitter, cfg_.random());
}

void Client::waitDispatches(std::chrono::nanoseconds limit) {
  base::UniqueLock lock(inflight_->mu);
  // A timeout is not reported. Threads that outlast it hold their own reference to the Inflight
  // record, so their final done() stays valid even after the Client is gone.
  inflight_->cv.wait_for(lock.native(), limit, [&] {
    inflight_->mu.AssertHeld();
    return inflight_->count == 0;
  });
}

namespace {

// One WebSocket connection, served until it ends. Socket I/O runs on the
// io_context driven by the calling thread; the writer and the event pump
// are threads of their own that hand their writes to it.
template <class WS>
class Session {
 public:
  Session(WS& ws, asio::io_context& ioc, const Config& cfg, base::ContextPtr parent)
      : ws_(ws), ioc_(ioc), cfg_(cfg), readTimer_(ioc), writeTimer_(ioc), guard_(asio::make_work_guard(ioc)) {
    std::tie(ctx_, stop_) = base::WithCancel(parent);
  }

  template <class OnRequest>
  base::Error serve(OnRequest onRequest) {
    onRequest_ = std::move(onRequest);
    outbox_ = std::make_shared<Outbox>();
    // The end of the connection (its Context, or the parent's end): stop
    // the queues and close the socket, which ends every pending operation.
    ctx_->OnDone([this, outbox = outbox_] {
      outbox->stop();
      asio::post(ioc_, [this] { closeSocket(); });
    });

    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armReadDeadline();
    });
    armReadDeadline();
    readNext();

    live_ = cfg_.events ? 2 : 1;
    // A thread the system refuses ends this connection with that error
    // (the link retries later).
    auto writer = base::StartThread([this] { writeLoop(); });
    if (!writer.ok()) {
      stop_();
      return writer.error();
    }
    std::thread pump;
    if (cfg_.events) {
      auto started = base::StartThread([this] { pumpLoop(); });
      if (!started.ok()) {
        stop_();
        writer->join();
        return started.error();
      }
      pump = std::move(*started);
    }
    // An exception out of a completion handler ends this connection (it is
    // closed, so the writer and the pump end too), not the controller.
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        if (readErr_.ok()) readErr_ = base::Error::New(std::string("云连接处理异常: ") + e.what());
        endConnection();
      }
    }
    writer->join();
    if (pump.joinable()) pump.join();
    if (base::Is(readErr_, ErrRemoved)) return readErr_;
    if (!writeErr_.ok()) return writeErr_;
    return readErr_;
  }

  const base::ContextPtr& ctx() const { return ctx_; }
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

 private:
  void closeSocket() {
    // This may run several times for one connection, so errors are ignored. Closing the lowest
    // layer fails pending reads and writes without a closing handshake, and cancelling the timers
    // keeps them from holding run() open.
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  // The read deadline: set when the connection starts, moved only by pongs.
  void armReadDeadline() {
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error code.
    // With the defaults, a pong at 20 s moves the deadline to 65 s, so the pings at 40 s and 60 s
    // may go unanswered before the socket is closed.
    readTimer_.expires_after(cfg_.timing.readLimit);
    readTimer_.async_wait([this](error_code ec) {
      if (ec) return;  // moved or cancelled
      readTimedOut_ = true;
      closeSocket();
    });
  }

  void readNext() {
    ws_.async_read(rbuf_, [this](error_code ec, size_t) {
      if (ec) {
        if (readTimedOut_) {
          readErr_ = base::Error::New("read: i/o timeout");
        } else if (ctx_->Done()) {
          readErr_ = base::Error::New("read: use of closed network connection");
        } else {
          readErr_ = base::Error::New("read: " + net::describe(ec));
        }
        endConnection();
        return;
      }
      std::string text = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      auto msg = cloudprotocol::Decode(text);
      if (!msg.ok()) {
        readErr_ = msg.error();
        endConnection();
        return;
      }
      if (msg->type == cloudprotocol::kTypeRemoved) {
        readErr_ = ErrRemoved;
        endConnection();
        return;
      }
      if (msg->type == cloudprotocol::kTypeRequest && !msg->id.empty()) onRequest_(std::move(*msg), *this);
      readNext();
    });
  }

  // On the io thread: the reader is done; once the writer and the pump are
  // too, the io_context may run out of work.
  void endConnection() {
    stop_();
    closeSocket();
  }

  void threadEnded() {
    // Posted so that live_ needs no lock. The last thread to end releases the guard, after which
    // run() can return.
    asio::post(ioc_, [this] {
      if (--live_ == 0) guard_.reset();
    });
  }

  // Runs one write on the io thread with the write deadline and waits for it.
  error_code writeOnIO(Outbox::Kind kind, const std::string& text) {
    // The posted lambda refers to this promise and to text by reference. That holds because the
    // writer blocks in result.get() until finish has run, which also keeps writes strictly one
    // after another.
    std::promise<error_code> done;
    auto result = done.get_future();
    asio::post(ioc_, [&] {
      writeTimer_.expires_after(cfg_.timing.writeLimit);
      writeTimer_.async_wait([this](error_code ec) {
        if (ec) return;
        // Set before the socket is closed, so the writer already sees it when the failed write
        // returns. It is atomic because the writer thread reads it.
        writeTimedOut_ = true;
        closeSocket();
      });
      auto finish = [this, &done](error_code ec, size_t = 0) {
        writeTimer_.cancel();
        done.set_value(ec);
      };
      if (kind == Outbox::Kind::kPing) {
        ws_.async_ping({}, [finish](error_code ec) { finish(ec); });
      } else {
        ws_.text(true);
        ws_.async_write(asio::buffer(text), finish);
      }
    });
    return result.get();
  }

  void writeLoop() {
    auto pingAt = std::chrono::steady_clock::now() + cfg_.timing.pingInterval;
    std::string text;
    for (;;) {
      Outbox::Kind kind = outbox_->next(pingAt, text);
      if (kind == Outbox::Kind::kStop) break;
      if (kind == Outbox::Kind::kPing) pingAt = std::chrono::steady_clock::now() + cfg_.timing.pingInterval;
      error_code ec = writeOnIO(kind, text);
      if (ec) {
        if (!ctx_->Done()) {
          writeErr_ =
              base::Error::New(writeTimedOut_ ? std::string("write: i/o timeout") : "write: " + net::describe(ec));
        }
        break;
      }
    }
    stop_();
    threadEnded();
  }

  void pumpLoop() {
    for (;;) {
      auto ev = cfg_.events->Pop(ctx_);
      if (!ev.ok()) break;
      std::string text;
      try {
        text = events::Text(*ev);
      } catch (const std::exception&) {
        continue;  // a payload that cannot be encoded is skipped
      }
      cloudprotocol::Message m;
      m.type = cloudprotocol::kTypeEvent;
      m.event = std::move(text);
      auto encoded = cloudprotocol::Encode(m);
      // The cloud would end the link over a message it may not read.
      if (!encoded.ok() || encoded->size() > cloudprotocol::kMaxMessageBytes) continue;
      outbox_->offerEvent(std::move(encoded).value());
    }
    threadEnded();
  }

  WS& ws_;
  asio::io_context& ioc_;
  const Config& cfg_;
  base::ContextPtr ctx_;
  base::CancelFunc stop_;
  std::shared_ptr<Outbox> outbox_;
  std::function<void(cloudprotocol::Message, Session&)> onRequest_;
  beast::flat_buffer rbuf_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  int live_ = 0;               // io thread only
  bool readTimedOut_ = false;  // io thread only
  std::atomic<bool> writeTimedOut_{false};
  base::Error readErr_;   // io thread; read after ioc.run returns
  base::Error writeErr_;  // writer thread; read after join
};

}  // namespace

base::Error Client::connectAndServe(const base::ContextPtr& ctx, std::chrono::nanoseconds& upFor) {
  const std::string url = serviceURL(baseURL_, "api/v1/device/connect", true);
  ASSIGN_OR_RETURN(net::Endpoint ep, net::endpointOf(url));
  net::Runner runner(ctx, std::chrono::steady_clock::now() + cfg_.timing.handshakeLimit);
  // The link dials directly: no proxy for the long-lived connection.
  auto conn = net::open(runner, ep, std::nullopt);
  if (!conn.ok()) return conn.error();

  auto run = [&](auto& ws) -> base::Error {
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + state_.secret);
      req.set(cloudprotocol::kDeviceIDHeader, cfg_.deviceID);
      req.set(cloudprotocol::kDeviceNameHeader, cfg_.deviceName);
      req.set(cloudprotocol::kDeviceOSHeader, kOS);
      req.set(cloudprotocol::kDeviceArchHeader, kArch);
      req.set(cloudprotocol::kDeviceVersionHeader, cfg_.version);
      req.set(beast::http::field::sec_websocket_protocol, cloudprotocol::kSubprotocol);
      req.set(beast::http::field::user_agent, "zelvix-dashboard");
    }));
    // No compression. A message larger than the cloud may send ends the
    // link (1009) before it is stored.
    ws.read_message_max(cloudprotocol::kMaxMessageBytes);
    runner.watch(&beast::get_lowest_layer(ws));
    websocket::response_type res;
    error_code ec = runner.run([&](auto done) { ws.async_handshake(res, ep.hostHeader, ep.target, done); });
    if (ec) {
      if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
        if (toldRemoved(res.result_int(), res[cloudprotocol::kDeviceRemovedHeader])) return ErrRemoved;
        return base::Error::Make<HandshakeError>(res.result_int());
      }
      if (base::Error why = runner.interruption(); !why.ok()) return base::Errorf("websocket: %w", why);
      return base::Error::New("websocket: " + net::describe(ec));
    }
    runner.watch(nullptr);
    log_->Info("控制器已连接云服务", {{"cloud", baseURL_}, {"device", cfg_.deviceID}});

    using S = Session<std::remove_reference_t<decltype(ws)>>;
    S session(ws, runner.ioc(), cfg_, ctx);
    auto inflight = inflight_;
    auto pools = pools_;
    const httpserver::Handler handler = cfg_.handler;
    runner.ioc().restart();
    if (cfg_.linked) cfg_.linked(true);
    const auto connectedAt = std::chrono::steady_clock::now();
    base::Error served = session.serve([inflight, pools, handler, log = log_](cloudprotocol::Message msg, S& s) {
      // A stop has its own worker and goes out ahead of other answers, so
      // neither slow nor hanging requests before it hold it up.
      const bool stop = cloudprotocol::IsStopRequest(msg.method, msg.path);
      const std::string id = msg.id;
      inflight->add();
      auto job = [inflight, handler, stop, ctx = s.ctx(), outbox = s.outbox(), msg = std::move(msg)] {
        // The connection it came by has ended: nobody waits for the answer.
        if (!ctx->Done()) {
          auto encoded = cloudprotocol::Encode(Dispatch(handler, ctx, msg, kRelayResponseLimit));
          if (encoded.ok() && encoded->size() > cloudprotocol::kMaxMessageBytes) {
            cloudprotocol::Message tooLarge;
            tooLarge.type = cloudprotocol::kTypeResponse;
            tooLarge.id = msg.id;
            tooLarge.error = ErrResponseTooLarge.Text();
            encoded = cloudprotocol::Encode(tooLarge);
          }
          if (encoded.ok()) outbox->pushResponse(std::move(encoded).value(), stop);
        }
        inflight->done();
      };
      base::Error err = (stop ? pools->stop : pools->ordinary).TryRun(std::move(job));
      if (err.ok()) return;
      inflight->done();
      if (!base::Is(err, base::ErrPoolBusy)) log->Error("云中继请求未能启动", {{"err", err}});
      auto busy = cloudprotocol::Encode(BusyResponse(id));
      if (busy.ok()) s.outbox()->offerResponse(std::move(busy).value());
    });
    if (cfg_.linked) cfg_.linked(false);
    upFor = std::chrono::steady_clock::now() - connectedAt;
    return served;
  };

  if (conn->tls) {
    websocket::stream<net::TLSStream> ws(std::move(*conn->tls));
    return run(ws);
  }
  websocket::stream<net::PlainStream> ws(std::move(*conn->plain));
  return run(ws);
}

}  // namespace cloudclient
