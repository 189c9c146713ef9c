// CAN FD frames with a model's padding rule, and sessions: a token that lets
// one request/answer exchange at a time use a bus, so that probing,
// identification and driver calls on one CAN FD bus never interleave.
//
// Thread safety: a Session's operations may be called from any thread; the
// shared-session registry is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "canio/bus.h"

namespace canfd {

using Transport = canio::Transport;
using TransportPtr = std::shared_ptr<Transport>;

// "" or "none": unchanged; "dlc": zero-padded to the next CAN FD length.
using Padding = std::string;
inline const std::string PaddingNone = "none";
inline const std::string PaddingDLC = "dlc";

struct FrameConfig {
  bool Extended = false;
  bool BRS = false;
  canfd::Padding Padding;
};

// The payload when its length is a CAN FD length, else a copy padded with
// zero bytes to the smallest CAN FD length above it; over 64 bytes fails.
base::Result<std::vector<uint8_t>> PadChecked(std::span<const uint8_t> payload);

// A CAN FD data frame with the config's identifier width, bit-rate switch
// and padding. Reports the first rule broken: padding, length, identifier.
base::Result<canio::Frame> NewFrame(uint32_t id, std::span<const uint8_t> payload, const FrameConfig& config);

// Discards every frame waiting in the transport.
void Drain(Transport& transport);

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Session {
 public:
  using CloseFn = std::function<base::Error()>;
  using Fn = std::function<base::Error(Transport&)>;

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TransportPtr Transport() const { return transport_; }
  // The transport when it is a Bus, else nullptr.
  canio::BusPtr Bus() const;

  // Runs fn with the transport while holding the token; ctx bounds the wait
  // for the token (nullptr: no limit).
  base::Error Do(const base::ContextPtr& ctx, const Fn& fn);

  // Take and give back the token, for callers that keep it across steps.
  void Lock();
  void Unlock();

  // Closes once; every call returns the first close's result.
  base::Error Close();

 private:
  friend base::Result<SessionPtr> OpenSession(const std::string&, canio::Options);
  friend SessionPtr SharedSession(const canio::BusPtr&);
  friend SessionPtr NewSession(TransportPtr);
  friend SessionPtr NewOwnedSession(TransportPtr, CloseFn);

  Session(TransportPtr transport, CloseFn closeFn);

  const TransportPtr transport_;
  base::BoundedQueue<int> gate_{1};  // holds the token while the session is free
  std::once_flag closeOnce_;
  CloseFn closeFn_;
  base::Error closeErr_;
};

// Opens a CAN FD SocketCAN channel on iface and gives a session that owns the
// bus; it is registered as the bus's shared session until closed.
base::Result<SessionPtr> OpenSession(const std::string& iface, canio::Options options = {});
// The bus's registered session, made (not owning the bus) when there is none.
SessionPtr SharedSession(const canio::BusPtr& bus);
SessionPtr NewSession(TransportPtr transport);
SessionPtr NewOwnedSession(TransportPtr transport, Session::CloseFn close);

// A null session: Close gives no error.
base::Error CloseSession(const SessionPtr& s);
// Do on a possibly null session.
base::Error DoSession(const SessionPtr& s, const base::ContextPtr& ctx, const Session::Fn& fn);

}  // namespace canfd
