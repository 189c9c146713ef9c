// One controller event as in-process consumers receive it, the bounded queue
// they read events from, and the event's JSON text.
//
// The event hub (api/hub.h) produces these; the cloud link consumes them
// without knowing anything else of the API. Every type here is a plain value
// or a thread-safe queue: any thread may use them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/queue.h"

namespace events {

// A null data means none. text is the message exactly as WebSocket clients
// receive it (null when the producer did not encode one).
struct Event {
  std::string type;
  nlohmann::ordered_json data;
  std::shared_ptr<const std::string> text{};
};

// {"type":...,"data":...}; data omitted when null.
void to_json(nlohmann::ordered_json& j, const Event& e);

// {"type":...,"data":...} (data omitted when null) as compact JSON with the
// API's escapes: <, >, & and the two JavaScript line separators escaped,
// invalid UTF-8 replaced. Throws nlohmann::json::exception for a value that
// cannot be encoded.
std::string Text(const std::string& type, const nlohmann::ordered_json& data);
// The event's text: e.text when set, else Text(e.type, e.data).
std::string Text(const Event& e);

using EventQueue = base::BoundedQueue<Event>;
using EventQueuePtr = std::shared_ptr<EventQueue>;

// An in-process subscription: the queue and the operation that ends the
// subscription (idempotent; the queue is not closed).
//
// wantCANLog says whether CAN log entries should be produced for this
// subscriber (true at first). A consumer that forwards events only while
// it is connected somewhere (the cloud link) turns it off in between, so
// that a controller nobody watches does not build a log entry per frame.
// Other events reach the queue either way.
struct EventSubscription {
  EventQueuePtr queue;
  std::function<void()> unsubscribe;
  std::function<void(bool)> wantCANLog;
};

}  // namespace events
