#include "canfd/canfd.h"

#include <map>

#include "base/format.h"
#include "canio/frame.h"

namespace canfd {
namespace {

const base::Error errNoTransport = base::Error::New("CAN FD session transport 为空");

struct Registry {
  std::mutex mu;
  std::map<const canio::Bus*, SessionPtr> sessions;
};

Registry& registry() {
  static Registry r;
  return r;
}

void unregister(const canio::Bus* bus, const Session* s) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(bus);
  if (it != r.sessions.end() && it->second.get() == s) r.sessions.erase(it);
}

}  // namespace

base::Result<std::vector<uint8_t>> PadChecked(std::span<const uint8_t> payload) {
  if (payload.size() > 64) return base::Errorf("CAN FD 载荷过长: %d 字节", payload.size());
  std::vector<uint8_t> out(payload.begin(), payload.end());
  for (uint8_t len : canio::kFDLengths) {
    if (len >= payload.size()) {
      out.resize(len, 0);
      break;
    }
  }
  return out;
}

base::Result<canio::Frame> NewFrame(uint32_t id, std::span<const uint8_t> payload, const FrameConfig& config) {
  std::vector<uint8_t> data;
  if (config.Padding == PaddingDLC) {
    ASSIGN_OR_RETURN(data, PadChecked(payload));
  } else if (config.Padding.empty() || config.Padding == PaddingNone) {
    data.assign(payload.begin(), payload.end());
  } else {
    return base::Errorf("未知 CAN FD padding %q", config.Padding);
  }
  return canio::NewFDFrame(id, data, config.Extended, config.BRS);
}

void Drain(Transport& transport) {
  while (transport.TryRead().ok()) {
  }
}

Session::Session(TransportPtr transport, CloseFn closeFn)
    : transport_(std::move(transport)), closeFn_(std::move(closeFn)) {
  gate_.Offer(0);
}

Session::~Session() = default;

canio::BusPtr Session::Bus() const { return std::dynamic_pointer_cast<canio::Bus>(transport_); }

base::Error Session::Do(const base::ContextPtr& ctx, const Fn& fn) {
  if (!transport_) return errNoTransport;
  auto token = gate_.Pop(ctx);
  if (!token.ok()) return token.error();
  // The token goes back also when fn throws.
  struct GiveBack {
    base::BoundedQueue<int>& gate;
    ~GiveBack() { gate.Offer(0); }
  } giveBack{gate_};
  return fn(*transport_);
}

void Session::Lock() { gate_.Pop(nullptr).error().Ignore(); }
void Session::Unlock() { gate_.Offer(0); }

base::Error Session::Close() {
  std::call_once(closeOnce_, [this] {
    Lock();
    if (closeFn_) closeErr_ = closeFn_();
    Unlock();
  });
  return closeErr_;
}

base::Result<SessionPtr> OpenSession(const std::string& iface, canio::Options options) {
  if (iface.empty()) return base::Error::New("CAN FD 接口名为空");
  auto bus = canio::OpenFD(canio::SocketCAN(iface), "", std::move(options));
  if (!bus.ok()) return base::Errorf("打开 CAN FD %s: %w", iface, bus.error());
  canio::BusPtr b = std::move(bus).value();
  const canio::Bus* key = b.get();
  // The close function holds the bus; the session pointer is filled in once
  // the session exists, so it can remove exactly its own registry entry.
  auto self = std::make_shared<const Session*>(nullptr);
  SessionPtr s(new Session(b, [b, key, self]() -> base::Error {
    unregister(key, *self);
    return b->Close();
  }));
  *self = s.get();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sessions[key] = s;
  return s;
}

SessionPtr SharedSession(const canio::BusPtr& bus) {
  if (!bus) return SessionPtr(new Session(nullptr, nullptr));
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto [it, inserted] = r.sessions.try_emplace(bus.get(), nullptr);
  if (inserted) it->second = SessionPtr(new Session(bus, nullptr));
  return it->second;
}

SessionPtr NewSession(TransportPtr transport) { return SessionPtr(new Session(std::move(transport), nullptr)); }

SessionPtr NewOwnedSession(TransportPtr transport, Session::CloseFn close) {
  return SessionPtr(new Session(std::move(transport), std::move(close)));
}

base::Error CloseSession(const SessionPtr& s) { return s ? s->Close() : base::Error(); }

base::Error DoSession(const SessionPtr& s, const base::ContextPtr& ctx, const Session::Fn& fn) {
  if (!s) return errNoTransport;
  return s->Do(ctx, fn);
}

}  // namespace canfd
