// The event hub: live controller events pushed to WebSocket clients of
// GET /ws and to in-process subscribers.
//
// Three kinds of event exist: "devices" (the device list after it changed),
// "canlog" (every CAN frame a device sent or received) and "dance-status".
// On the WebSocket each event is one text message holding
// {"type":...,"data":...}.
//
// Producers never wait for consumers: every WebSocket client has a queue of
// 512 encoded messages and every subscriber a queue of its own size; an
// event that finds a queue full is dropped for that consumer only. A client
// that lost events is told so before anything else reaches it:
// {"type":"dropped","data":{"count":N,"canlog":M}} (N events in all, M of
// them CAN log entries). A broadcast encodes its event once (a CAN log entry
// straight into text, without a JSON tree), takes the client and subscriber
// lists as one reference-counted snapshot, and offers the message to each
// queue without blocking. The lists are swapped under a plain mutex held
// only to copy or replace a pointer; whether anybody listens is an atomic
// count, read without a lock for every CAN frame.
//
// Each WebSocket connection runs on the executor (a strand) the HTTP server
// gave the hijacked connection: one reader that discards what arrives, and
// a writer woken once when its queue stops being empty, which sends what
// has queued up in one write and then lingers until the next tick of a
// clock shared by all clients (1 ms, longer with many clients: see
// ClientBatchTick) before it looks again (unless the write was a full
// batch), so a busy stream costs one wake-up and one write per client per
// batch, not per event. A write that has not completed 5 s after it
// started closes the connection.
//
// Thread safety: every public operation may be called from any thread.
// Lifetime: connections keep themselves alive through their pending I/O;
// the hub refers to them weakly, so destroying the HTTP server (and its I/O
// context) ends them cleanly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "canlog/canlog.h"
#include "events/event.h"
#include "httpserver/server.h"

namespace api {

// The WebSocket subprotocol of the event stream.
inline constexpr const char* kEventSubprotocol = "zelvix-v1";
// Room in each WebSocket client's queue.
inline constexpr size_t kClientQueueSize = 512;
// Most bytes of encoded events a client's queue holds; an event that would
// take it past this is dropped like one that finds the queue full (an
// empty queue takes any event, so none is too large to be sent at all).
inline constexpr size_t kClientQueueBytes = 4u << 20;
// A write to a client that takes longer closes the client.
inline constexpr std::chrono::seconds kClientWriteLimit{5};
// Longest a WebSocket handshake (the 101 answer) may take.
inline constexpr std::chrono::seconds kHandshakeLimit{10};

inline constexpr const char* kEventDevices = "devices";
inline constexpr const char* kEventCANLog = "canlog";
inline constexpr const char* kEventDanceStatus = "dance-status";
// Sent to a WebSocket client in place of the events its full queue lost.
inline constexpr const char* kEventDropped = "dropped";
// The tick of a busy client's writer: after a write it waits for the next
// tick of a clock shared by every client before it takes the next batch
// (events that arrive meanwhile wait with it, at most one tick). The tick
// is 1 ms for up to kClientsPerTick clients and 1 ms longer for every
// kClientsPerTick more, up to kClientBatchLingerMax: one write to one
// client costs the controller a large part of what the whole broadcast
// work for the first client costs (the kernel's send and the reader's
// wake-up; about a third on a test machine), so the fan-out keeps to about
// kClientsPerTick writes per millisecond however many watch, and a
// client's latency grows instead.
// The longest tick leaves room in a client's queue for 128,000 events/s.
inline constexpr std::chrono::milliseconds kClientBatchLinger{1};
inline constexpr size_t kClientsPerTick = 4;
inline constexpr std::chrono::milliseconds kClientBatchLingerMax{4};
std::chrono::nanoseconds ClientBatchTick(size_t clients);

class hub : public std::enable_shared_from_this<hub> {
 public:
  // The cross-origin test applied to an upgrade's Origin.
  using OriginTest = std::function<bool(std::string_view origin, const httpserver::Request&)>;

  // log null: the process default logger.
  static std::shared_ptr<hub> New(base::LoggerPtr log);

  // Serves GET /ws: checks the upgrade (its Origin with originAllowed, when
  // set), takes the connection over and returns; the connection then lives
  // on the server's I/O executor. originAllowed is not kept.
  void handle(httpserver::ResponseWriter& w, httpserver::Request& r, const OriginTest& originAllowed);

  // Delivers one event to every client and subscriber; never waits.
  void broadcast(const std::string& type, const nlohmann::ordered_json& data);
  // The same for one CAN log entry, encoded without a JSON tree (which is
  // built only for subscribers).
  void broadcastCANLog(const canlog::Entry& e);

  events::EventSubscription subscribe(size_t capacity);

  // Closes every WebSocket connection (no close frame), for an orderly end
  // of tests and benchmarks; the hub stays usable.
  void closeAll();

  // Whether anybody would receive a broadcast now (producers skip building
  // payloads nobody reads).
  bool listening() const;
  // Whether a CAN log entry would reach anybody who wants it now: every
  // client, and the subscribers that have not turned CAN log off.
  bool canLogListening() const;

  // Connected WebSocket clients and subscribers right now.
  size_t clientCount() const;
  size_t subscriberCount() const;

  struct clientSlot;  // implementation (hub.cpp)

 private:
  hub() = default;
  void add(const std::shared_ptr<clientSlot>& c) EXCLUDES(mu_);
  void remove(const clientSlot* c) EXCLUDES(mu_);
  // Offers an encoded message to every client and, as an Event built by
  // makeData only when somebody subscribed, to every subscriber.
  template <class MakeData>
  void deliver(const std::string& type, bool isCANLog, std::shared_ptr<const std::string> text, MakeData makeData);
  void countListeners() REQUIRES(mu_);

  base::LoggerPtr log_;

  using ClientList = std::vector<std::shared_ptr<clientSlot>>;
  using SubscriberList = std::vector<events::EventQueuePtr>;

  // A leaf: held only to copy or replace the list pointers.
  mutable base::Mutex mu_;
  // Replaced (never changed in place) under mu_, so a broadcast keeps its
  // snapshot without holding the lock.
  std::shared_ptr<const ClientList> clients_ GUARDED_BY(mu_);
  std::shared_ptr<const SubscriberList> subscribers_ GUARDED_BY(mu_);
  // Subscribers that have turned CAN log off.
  size_t canLogOff_ GUARDED_BY(mu_) = 0;
  // Clients and subscribers together, and those of them that want CAN log;
  // written under mu_, read without it.
  std::atomic<size_t> listeners_{0};
  std::atomic<size_t> canLogListeners_{0};
  // ClientBatchTick of the client count, shared with every connection.
  std::shared_ptr<std::atomic<int64_t>> clientTick_ =
      std::make_shared<std::atomic<int64_t>>(std::chrono::nanoseconds(kClientBatchLinger).count());
};

}  // namespace api
