// The controller's link to the cloud service.
//
// A Client enrols the controller once with a one-time code (or links an
// enrolled controller to a further account), keeps the device secret in the
// state file "cloud.json", and holds one outbound WebSocket to the cloud
// open, reconnecting with back-off. Over it the cloud relays HTTP requests,
// which are served by the controller's own API handler as if a local caller
// had sent them, and the controller pushes every hub event.
//
// Tasks of one connection: the reader (the thread that called Run, which
// also drives the socket), one writer (the only one that writes; waiting
// responses go before events), the event pump (hub queue -> outgoing
// queue of 512, dropping when full), and the client's relay workers: four
// for ordinary requests behind a queue of 32 (a request beyond it is
// answered at once with 503 "控制器繁忙，请稍后重试") and one for stop
// requests, whose answers also go out first. A slow cloud fills the
// 16-slot response queue; workers then wait, and events beyond the 512
// queued ones are dropped.
//
// The Supervisor owns at most one running Client and lets start-up and BLE
// provisioning (re)configure the link at run time. All its operations are
// thread-safe. The device secret never appears in a log line or error text.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"
#include "events/event.h"
#include "httpserver/server.h"

namespace cloudclient {

extern const base::Error ErrNotEnrolled;      // "控制器尚未登记，需要云端设备接入码"
extern const base::Error ErrIdentityChanged;  // "云服务地址或控制器 ID 已变化，需要新的设备接入码"
extern const base::Error ErrInvalidState;     // "云连接状态无效"
extern const base::Error ErrInvalidCloudURL;   // "云服务地址必须是有效的 HTTP 或 HTTPS URL"
extern const base::Error ErrSupervisorClosed;  // "云连接管理器已关闭"
extern const base::Error ErrResponseTooLarge;  // "本地响应超过云中继大小限制"
// Matched by an enrolment or link that failed because the cloud could not be
// reached (no answer, or a gateway's 502/503/504): Run retries those with
// its back-off, and Configure leaves such a client running to do so.
extern const base::Error ErrCloudUnreachable;  // "云服务暂时无法访问，将自动重试"

// The cloud said over the link that it removed this controller; the state
// file is gone and the link stays down until a new enrolment.
extern const base::Error ErrRemoved;  // "控制器已从云端移除，需要重新登记"

// The controller's Ed25519 key (PKCS#8 PEM, 0600, beside "controller.json"):
// its public half and a signature go with every enrolment and link, and the
// cloud binds the controller id to it.
class DeviceKey {
 public:
  // Reads the key, or makes and saves a new one when the file is missing.
  static base::Result<std::shared_ptr<DeviceKey>> LoadOrCreate(const std::string& path);
  ~DeviceKey();
  // The raw 32-byte public key.
  std::string PublicKey() const;
  base::Result<std::string> Sign(std::string_view message) const;

 private:
  DeviceKey();
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The id a controller goes by, for its identity's stored id ("" for a new
// identity): the id derived from its key (made when missing) for a new
// identity, and for one whose id no cloud can know yet (no state file and
// no key: it never enrolled, or lost its key before it did); "" to keep the
// stored id. A controller enrolled under an id of the older form keeps it,
// bound to its key.
base::Result<std::string> KeyIDFor(std::string_view stored, const std::string& statePath, const std::string& keyPath);

// What the controller signs to prove its key with an enrolment or link code.
std::string ProofMessage(std::string_view code, std::string_view deviceID);

// The cloud refused the WebSocket handshake with this HTTP status.
class HandshakeError : public base::ErrorRecord {
 public:
  explicit HandshakeError(int status);
  int status() const { return status_; }

 private:
  int status_;
};

// Limits of the link. Tests shorten them; everything else uses the
// defaults.
struct Timing {
  std::chrono::nanoseconds httpLimit = std::chrono::seconds(15);       // one enrol or link exchange
  std::chrono::nanoseconds handshakeLimit = std::chrono::seconds(15);  // dial, TLS and upgrade
  // A ping every 5 s and a read deadline of 15 s that only pongs move: a
  // cloud that stopped answering is noticed within 15 s of its last pong.
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(5);
  std::chrono::nanoseconds readLimit = std::chrono::seconds(15);   // moved only by pongs
  std::chrono::nanoseconds writeLimit = std::chrono::seconds(10);  // each message or ping
  std::chrono::nanoseconds firstRetryDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds maxRetryDelay = std::chrono::seconds(30);
  // A connection that stayed up this long starts the back-off over.
  std::chrono::nanoseconds stableAfter = std::chrono::minutes(1);
  // Every wait is the nominal delay times a factor drawn evenly from
  // [1 - jitter, 1 + jitter], so a fleet that lost the cloud at once does
  // not come back in waves.
  double jitter = 0.2;
};

// A uniform draw from [0, 1); the source of the reconnect jitter.
using RandomFunc = std::function<double()>;

// Waits between connection attempts: the delay or ctx's end (its error).
using SleepFunc = std::function<base::Error(const base::ContextPtr& ctx, std::chrono::nanoseconds delay)>;

struct Config {
  std::string cloudURL;          // http(s) base address; may be empty when the state file has one
  std::string enrollmentCode;    // one-time code; may be empty
  std::string statePath;         // "cloud.json" in the data directory
  std::string keyPath;           // the controller's key file; empty: enrol without a key
  std::string deviceID;          // the controller id
  std::string deviceName;        // the controller's display name
  std::string version;           // the program version
  httpserver::Handler handler;   // the API server's complete handler
  events::EventQueuePtr events;  // hub subscription; may be null
  // Told true when the link to the cloud is up and false when it drops; may
  // be empty. The remote runtime wants CAN log entries only while linked.
  std::function<void(bool up)> linked;
  base::LoggerPtr log;  // null: the process default
  Timing timing;
  SleepFunc sleep;    // null: a real sleep
  RandomFunc random;  // null: a seeded pseudo-random generator
};

// The wait before the next attempt: delay scaled by a factor in
// [1 - jitter, 1 + jitter] chosen by u (a draw from [0, 1)).
std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, double jitter, double u);

// Trims, parses and checks an http(s) address with a host; trailing "/" of
// the path, the query and the fragment are dropped.
base::Result<std::string> normalizeCloudURL(std::string_view text);

// True when the state file loads, holds a secret, and was written for
// exactly this device id.
bool Configured(const std::string& statePath, const std::string& deviceID);

// What "cloud.json" holds.
struct State {
  int version = 0;
  std::string cloudURL;
  std::string deviceID;
  std::string secret;
};
// A missing file is an empty state.
base::Result<State> loadState(const std::string& path);
base::Error saveState(const std::string& path, const State& state);

// The workers of relayed requests: a few for ordinary requests behind a
// bounded queue, and one of their own for stops.
struct RelayPools {
  explicit RelayPools(base::LoggerPtr log);
  base::WorkerPool ordinary;
  base::WorkerPool stop;
};

class Client {
 public:
  // Checks the configuration and the state file; see the error sentinels.
  static base::Result<std::shared_ptr<Client>> Open(Config config);
  ~Client();

  // Enrols (no secret yet) or links the account (a secret and a code); does
  // nothing without a code once enrolled. The code is used once.
  base::Error EnsureEnrolled(const base::ContextPtr& ctx);

  // EnsureEnrolled, then connect and serve until ctx ends, reconnecting
  // after 1, 2, 4, 8, 16, 30, 30 ... s (each ±jitter); a connection that
  // stayed up for stableAfter starts over at 1 s. An enrolment the cloud
  // could not be reached for is retried with the same back-off; one it
  // refused ends Run with that error. Returns success when ctx ends.
  base::Error Run(const base::ContextPtr& ctx);

  const std::string& baseURL() const { return baseURL_; }

 private:
  Client() = default;
  base::Error enroll(const base::ContextPtr& ctx, const std::string& code);
  base::Error link(const base::ContextPtr& ctx, const std::string& code);
  // The key's public half and its proof for code, when the controller has a
  // key file.
  base::Error addProof(nlohmann::ordered_json& body, const std::string& code);
  // One connection: dial, serve until it ends, close. Returns why it ended;
  // upFor is how long it was connected (zero when the handshake failed).
  base::Error connectAndServe(const base::ContextPtr& ctx, std::chrono::nanoseconds& upFor);
  std::chrono::nanoseconds nextWait(std::chrono::nanoseconds delay);
  // Waits (bounded) for relayed requests still being served.
  void waitDispatches(std::chrono::nanoseconds limit);
  // The cloud said it removed this controller: the secret is dead there, so
  // the state file goes, and neither this run nor the next start comes back
  // without a new enrolment.
  void forgetEnrolment();

  Config cfg_;
  State state_;
  std::string baseURL_;
  base::LoggerPtr log_;

  struct Inflight;
  std::shared_ptr<Inflight> inflight_;
  std::shared_ptr<RelayPools> pools_;
};

// Serves one relayed request (already decoded) with handler and gives the
// "response" message's JSON text. Exposed for the benchmark.
std::string DispatchRelayed(const httpserver::Handler& handler, const base::ContextPtr& ctx,
                            const std::string& requestJSON);

// What the controller's console shows of its cloud link.
struct LinkStatus {
  bool enrolled = false;   // the state file holds a secret for this controller
  std::string cloudURL;    // where it is enrolled (empty when not)
  bool connected = false;  // the link is up right now
};

class Supervisor {
 public:
  // base: everything but the address and the code. ctx: the lifetime of
  // every client it starts.
  Supervisor(base::ContextPtr ctx, Config base);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Opens a client with this address and code, enrols or links within ctx,
  // and makes it the running client (the previous one is cancelled). When
  // the cloud could not be reached the client still becomes the running
  // one and keeps trying to enrol; the error (matching
  // ErrCloudUnreachable) is returned all the same.
  base::Error Configure(const base::ContextPtr& ctx, const std::string& cloudURL, const std::string& code);

  // Stops the running client and waits for it; later Configure calls fail.
  void Close();

  LinkStatus Status() const;
  // Forgets the enrolment: ends the running client (waiting for it) and
  // removes the state file, so the link stays closed, also after a restart,
  // until the controller is enrolled again.
  base::Error Unlink();

 private:
  base::Error activate(std::shared_ptr<Client> client);

  // Whether the running client's link is up (set from its linked callback).
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  const base::ContextPtr ctx_;
  const Config base_;
  base::LoggerPtr log_;
  base::Mutex configureMu_;  // serialises Configure; taken before mu_
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  base::CancelFunc cancelRunning_ GUARDED_BY(mu_);
  base::ContextPtr runningDone_ GUARDED_BY(mu_);
  // Threads of clients replaced by a later Configure: cancelled, joined at
  // destruction.
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

std::shared_ptr<Supervisor> NewSupervisor(base::ContextPtr ctx, Config base);

}  // namespace cloudclient
