// The relay protocol between a controller and the cloud service: one
// WebSocket per controller, opened by the controller, carrying JSON text
// messages in both directions.
//
//   cloud -> controller  "request"   id, method, path (with "?query"), headers, body
//   controller -> cloud  "response"  id and status, headers, body; or error
//   controller -> cloud  "event"     one event object of the controller, raw JSON
//
// Both programs link this library and nothing else of each other, so it holds
// only the record, its JSON form, the path rule both ends apply before a
// request crosses, the request id format and the names on the wire.
//
// Everything here is a pure function or a thread-safe counter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cloudprotocol {

// Subprotocol offered by the controller and echoed by the cloud.
inline constexpr std::string_view kSubprotocol = "zelvix-device-v1";

inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeEvent = "event";

// Marks a request that came through the relay, at the controller (on the
// local request) and at the cloud (on the user's answer).
inline constexpr std::string_view kRelayHeader = "X-Zelvix-Relay";
inline constexpr std::string_view kRelayHeaderValue = "cloud";

// Headers of the user's request that the cloud copies into a relayed
// request; no other header crosses.
inline constexpr std::string_view kRequestHeaders[] = {"Accept", "Content-Type", "X-Zelvix-Client",
                                                       "X-Zelvix-Client-Name"};
// Set by the cloud on every relayed request (whatever the user sent): the
// signed-in user's name, so that the controller can show and log who drives.
inline constexpr std::string_view kCloudUserHeader = "X-Zelvix-Cloud-User";
// Where the controller's relay hands that name on to its API in-process
// (httpserver::Request::values, never from a header): the API logs that
// user's motion requests and tells the consoles who drives.
inline constexpr const char* kCloudUserValue = "api.cloudUser";
// From the cloud to a controller removed from it: its secret is no longer
// valid, and it should not come back until it is enrolled again.
inline constexpr std::string_view kTypeRemoved = "removed";
// The same for a removed controller that was offline at the time: its next
// handshake (or link request) with the removed secret is answered 410 with
// this header set to "1".
inline constexpr std::string_view kDeviceRemovedHeader = "X-Zelvix-Device-Removed";
inline constexpr int kDeviceRemovedStatus = 410;
// The only keys of a response's headers.
inline constexpr std::string_view kResponseHeaders[] = {"Content-Type", "Content-Language"};

// Device identification sent with the WebSocket handshake (and the link
// request), besides `Authorization: Bearer <secret>`.
inline constexpr std::string_view kDeviceIDHeader = "X-Zelvix-Device-ID";
inline constexpr std::string_view kDeviceNameHeader = "X-Zelvix-Device-Name";
inline constexpr std::string_view kDeviceOSHeader = "X-Zelvix-OS";
inline constexpr std::string_view kDeviceArchHeader = "X-Zelvix-Arch";
inline constexpr std::string_view kDeviceVersionHeader = "X-Zelvix-Version";

// Largest body of a relayed answer (8 MiB): the controller refuses to send
// more.
inline constexpr size_t kMaxResponseBody = 8u << 20;
// Largest message either end reads or sends on the link: a response with
// the largest body in base64 plus room for the rest of its envelope. A
// frame or message announcing more ends the connection (close code 1009)
// before anything of it is stored.
inline constexpr size_t kMaxMessageBytes = (kMaxResponseBody + 2) / 3 * 4 + (64u << 10);

// Header name to its values. In JSON an empty list is written as null (a
// response header the controller's handler did not set) and null or []
// read back as an empty list.
using Headers = std::map<std::string, std::vector<std::string>>;

struct Message {
  std::string type;    // "request", "response" or "event"
  std::string id;      // request id; a response carries its request's id
  std::string method;  // request only
  std::string path;    // request only: "/api/...", plus "?" and the raw query
  Headers headers;
  std::string body;   // raw bytes; base64 (standard, padded) in JSON
  int status = 0;     // response only
  std::string event;  // raw JSON text of one controller event, carried verbatim
  std::string error;  // response without an HTTP answer

  bool operator==(const Message&) const = default;
};

// The JSON text of m: keys in the order above, each empty member omitted
// (status 0 included), header names in ascending order, `event` spliced in
// byte for byte. Fails only when `event` is not one valid JSON value.
base::Result<std::string> Encode(const Message& m);

// Reads one message. Key names match exactly or else ignoring case (the
// last of duplicates wins); unknown keys are skipped; `event` keeps the exact
// bytes of its value. A top-level null gives an empty message. Fails on
// invalid JSON, a value of the wrong kind, bad base64 or a status that is not
// an integer.
base::Result<Message> Decode(std::string_view text);

// Whether a request path (with its query) may cross the relay. It must be
// an origin-form request target (a "/" path, optional "?query", valid
// percent escapes, no blank or control characters) whose decoded path is
// one of the relayed API trees ("/api/models", "/api/devices",
// "/api/gestures", "/api/dances", exactly or followed by "/...") or exactly
// the emergency stop "/api/stop". Dot segments ("." and "..", also escaped)
// are refused, so no path can climb out of a tree wherever it is resolved.
bool RelayPathAllowed(std::string_view path);

// Whether a request stops motion (or reads the stop's state) and so goes
// ahead of every other relayed request on both ends: POST of "/api/stop",
// "/api/dances/stop" and "/api/devices/{iface}/gestures/stop", and GET of
// "/api/stop". The path is compared segment by segment after decoding
// each, as the controller's router matches it.
bool IsStopRequest(std::string_view method, std::string_view target);

// A request id: n in base 36 with lower-case letters ("1", "z", "10").
std::string FormatRequestID(uint64_t n);

// The cloud's per-process request id counter: "1", "2", ... never reused.
class RequestIDSequence {
 public:
  std::string Next() { return FormatRequestID(next_.fetch_add(1, std::memory_order_relaxed) + 1); }

 private:
  std::atomic<uint64_t> next_{0};
};

}  // namespace cloudprotocol
