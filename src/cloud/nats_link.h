// A connection to a NATS server through the NATS C client: subscriptions
// with a C++ handler, publish, and request/reply with "no responders".
// Used by the broker when several cloud nodes run side by side.
//
// Threads: the client library runs its own reader and flusher threads per
// connection and delivers messages on a shared pool of delivery threads
// (one subscription's messages arrive in order, on one thread at a time).
// Handlers must return quickly; anything that waits is handed to another
// thread by the caller. The connection reconnects by itself, forever,
// and restores its subscriptions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"

struct __natsConnection;
struct __natsSubscription;

namespace cloud {

// A request nobody subscribes to: the node holding the subject is gone.
extern const base::Error ErrNoResponders;

class NatsLink {
 public:
  struct Message {
    std::string_view subject;
    std::string_view data;
    std::string_view reply;  // empty for a plain publish
  };
  using Handler = std::function<void(const Message&)>;

  // One subscription; unsubscribes when destroyed. The handler is not
  // called any more once the destructor has returned.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    struct state;  // nats_link.cpp

   private:
    friend class NatsLink;
    explicit Subscription(std::shared_ptr<state> s) : s_(std::move(s)) {}
    std::shared_ptr<state> s_;
  };

  // Connects to url ("nats://host:port", several separated by commas);
  // name is shown by the server's monitoring. A server that cannot be
  // reached at start is an error; later outages are ridden out.
  static base::Result<std::unique_ptr<NatsLink>> Connect(const std::string& url, const std::string& name,
                                                         base::LoggerPtr log);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  base::Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject, Handler handler);
  base::Error Publish(const std::string& subject, std::string_view data);
  // Sends data and waits at most timeout for the first reply: its data,
  // ErrNoResponders, or base::ErrDeadlineExceeded.
  base::Result<std::string> Request(const std::string& subject, std::string_view data,
                                    std::chrono::milliseconds timeout);
  // Waits until the server has processed everything sent so far
  // (subscriptions included).
  base::Error Flush(std::chrono::milliseconds timeout);
  // Whether the connection to a server is up right now (not reconnecting).
  bool Connected() const;

 private:
  NatsLink() = default;
  struct callbacks;
  __natsConnection* conn_ = nullptr;
  callbacks* callbacks_ = nullptr;  // freed by the library's closed callback
  base::LoggerPtr log_;
};

// "host:port" list of a NATS URL, without user name, password or token.
std::string NatsLogName(std::string_view url);

}  // namespace cloud
