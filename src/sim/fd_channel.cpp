#include "sim/fd_channel.h"

namespace sim::fd {

WireFrame ToWire(const canio::Frame& f) {
  WireFrame w;
  w.id = f.ID;
  w.ext = f.Has(canio::FlagExtended);
  w.fd = f.Has(canio::FlagFD);
  w.brs = f.Has(canio::FlagBRS);
  w.remote = f.Has(canio::FlagRemote);
  w.data = f.Data;
  return w;
}

canio::Frame FromWire(const WireFrame& w) {
  canio::Frame f;
  f.ID = w.id;
  f.Data = w.data;
  f.Flags = (w.fd ? canio::FlagFD : 0) | (w.ext ? canio::FlagExtended : 0) | (w.brs ? canio::FlagBRS : 0) |
            (w.remote ? canio::FlagRemote : 0);
  return f;
}

Channel::Channel() : link_(canio::MemoryLink::New()) {
  link_->SetSendHandler([this](const canio::Frame& f) { return onSend(f); });
}

Channel::~Channel() { link_->SetSendHandler(nullptr); }

base::Result<canio::BusPtr> Channel::Open(canio::Options options) {
  return canio::OpenMemory(link_, true, std::move(options));
}

std::vector<canio::Frame> Channel::Sent() const {
  std::lock_guard lock(mu_);
  return {sent_.begin(), sent_.end()};
}

void Channel::ClearSent() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

base::Error Channel::onSend(const canio::Frame& f) {
  std::vector<std::shared_ptr<Hand>> hands;
  {
    std::lock_guard lock(mu_);
    sent_.push_back(f);
    if (sent_.size() > kSentKept) sent_.pop_front();
    hands = hands_;
  }
  const WireFrame in = ToWire(f);
  for (const auto& h : hands) {
    for (const auto& out : h->Handle(in)) link_->Inject(FromWire(out));
  }
  return {};
}

}  // namespace sim::fd
