// The server side of one WebSocket connection (the controller's event
// stream, the cloud's controllers and browsers alike), run entirely on the I/O executor the HTTP server gave the
// hijacked connection, so an idle connection costs a socket and a few small
// objects, never a thread.
//
// One reader (messages handed to onMessage, or discarded piecewise), one
// writer that drains the owner's queue through `next` whenever it is woken
// and sends what it took as one write (several frames in one buffer), with
// at most one write in flight, a ping every pingEvery, a limit on every
// write (a write that has not completed in time closes the connection) and,
// optionally, a read deadline that only a pong moves.
//
// Thread safety: Wake and Close may be called from any thread; everything
// else runs on the connection's executor. Callbacks run on that executor
// and must not block. onClose runs exactly once, after the socket is closed
// (also when the handshake failed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "httpserver/server.h"

namespace httpserver {

// What a peer that is expected to send nothing of substance (a browser on
// an event stream) may send in one message: as much as one request body
// of the API. Such messages are read piecewise and thrown away, so the
// limit only ends a message that never ends.
inline constexpr size_t kDefaultReadMessageMax = 1u << 20;

struct WsOptions {
  // Echoed in the handshake answer when non-empty.
  std::string subprotocol;
  // Zero: no pings.
  std::chrono::nanoseconds pingEvery = std::chrono::seconds(20);
  std::chrono::nanoseconds writeLimit = std::chrono::seconds(10);
  // Zero: no read deadline. Otherwise the connection closes when no pong
  // arrived for this long (counted from the handshake, then from each pong).
  std::chrono::nanoseconds pongWait = std::chrono::nanoseconds::zero();
  // false: incoming messages are read piecewise and thrown away.
  bool deliverMessages = true;
  // Largest incoming message (all its frames together). A frame header
  // that announces more, or a fragmented message that grows past it, ends
  // the connection with the close code 1009 before any of it is stored.
  // Never zero: an unlimited read would reserve whatever a peer announces.
  size_t readMessageMax = kDefaultReadMessageMax;
  // Zero: the handshake may take as long as the client likes. A client that
  // never reads the handshake's answer otherwise holds the connection open.
  std::chrono::nanoseconds handshakeLimit = std::chrono::nanoseconds::zero();
  // Zero: the writer takes the next batch as soon as a write completes.
  // Otherwise, after a write that took everything queued, it waits until
  // the next tick of a clock of this period (the same ticks for every
  // connection, so writers busy with one broadcast wake together) before it
  // asks `next` again: messages that arrive one by one leave in batches, at
  // most one write per tick; the first message after a quiet spell leaves
  // at once, and a full batch is followed by the next at once.
  std::chrono::nanoseconds batchLinger = std::chrono::nanoseconds::zero();
  // When set, read at every linger in place of batchLinger (in
  // nanoseconds; zero or less: no linger). One value shared by many
  // connections lets their owner lengthen the tick of all of them at once,
  // and they stay on one grid because they read the same period.
  std::shared_ptr<const std::atomic<int64_t>> sharedBatchLinger;
  // When set, a write that ran out of time is logged (at debug level).
  base::LoggerPtr log;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Something may be waiting in the owner's queue.
  virtual void Wake() = 0;
  // Closes the network connection once (no close frame).
  virtual void Close() = 0;
};

struct WsCallbacks {
  // After a successful handshake, before anything is read.
  std::function<void(const std::shared_ptr<WsConn>&)> onOpen;
  // One whole text or binary message.
  std::function<void(std::string_view)> onMessage;
  // The writer's source: the next message to send, or nullptr when none.
  std::function<std::shared_ptr<const std::string>()> next;
  // Once, when the connection has ended; handshakeError is set when the
  // handshake itself failed (onOpen never ran).
  std::function<void(const base::Error& handshakeError)> onClose;
};

// Takes the connection of r over and runs the WebSocket handshake and then
// the connection on the server's I/O executor; returns at once. False when
// the request has no connection to take over (nothing was done; the caller
// answers).
bool ServeWebSocket(Request& r, WsOptions options, WsCallbacks callbacks);

// Whether a comma-separated request header (all its values) holds token,
// ignoring letter case.
bool HeaderHasToken(const Headers& h, std::string_view key, std::string_view token);

}  // namespace httpserver
