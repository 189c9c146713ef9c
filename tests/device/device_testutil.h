// Shared pieces of the device manager tests: the catalogue, a CAN log
// collector, a log-line collector, and transport adapters over simulated
// hands whose faults the test controls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "canio/memory.h"
#include "canlog/canlog.h"
#include "config/descriptors.h"
#include "device/device.h"
#include "sim/fd_channel.h"
#include "sim/hand.h"
#include "testutil/status.h"

namespace devicetest {

using namespace std::chrono_literals;

inline model::RegistryPtr Registry() {
  static auto reg = config::LoadRegistry();
  return *reg;
}

// Collects CAN log entries from any thread.
class SinkLog {
 public:
  canlog::Sink Sink() {
    return [this](const canlog::Entry& e) {
      std::lock_guard lock(mu_);
      entries_.push_back(e);
    };
  }
  std::vector<canlog::Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<canlog::Entry> entries_;
};

// Collects formatted log lines.
class LogLines {
 public:
  base::LoggerPtr Logger() {
    return std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain every fragment.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> fragments) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A latch a blocked "vendor call" waits on.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until opened or the limit passes (tests never hang).
  bool Wait(base::Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Makes every frame sent to a hand block, as a vendor call or a bus that
// hangs would: while on, senders wait (bounded, so tests never hang) until
// Release.
class Hang {
 public:
  void Start() {
    std::lock_guard lock(mu_);
    on_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      on_ = false;
    }
    cv_.notify_all();
  }
  // Called on the sender's thread for every frame.
  void Pass() {
    std::unique_lock lock(mu_);
    if (!on_) return;
    ++blocked_;
    cv_.notify_all();
    cv_.wait_for(lock, 15s, [&] { return !on_; });
    --blocked_;
  }
  // Waits until a sender is stuck (bounded).
  bool WaitBlocked(base::Duration limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return blocked_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool on_ = false;
  int blocked_ = 0;
};

// A classic simulated hand reachable as a transport adapter; every open puts
// it on a fresh in-memory channel.
struct ClassicSim {
  sim::HandPtr hand;
  std::shared_ptr<Hang> hang = std::make_shared<Hang>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<sim::ChannelPtr> channel = std::make_shared<sim::ChannelPtr>();
  std::shared_ptr<std::vector<canio::BusPtr>> opened = std::make_shared<std::vector<canio::BusPtr>>();

  ClassicSim(const std::string& model, const std::string& side, sim::Faults faults = {}) {
    sim::Options o;
    o.side = side;
    auto h = sim::NewHandForModel(*Registry(), model, o);
    EXPECT_OK(h) << model;
    hand = *h;
    hand->SetFaults(faults);
  }
  ~ClassicSim() {
    std::lock_guard lock(*mu);
    if (*channel) (*channel)->Close();
    hand->Stop();
  }

  device::TransportAdapter Adapter(const std::string& iface, const std::string& idPath = "",
                                   const std::string& backend = device::kBackendSocketCAN) const {
    device::TransportAdapter a;
    a.iface = iface;
    a.idPath = idPath;
    a.backend = backend;
    a.protocol = device::kProtocolCAN;
    a.open = [h = hand, mu = mu, channel = channel, opened = opened,
              hang = hang]() -> base::Result<device::OpenedTransport> {
      std::lock_guard lock(*mu);
      auto link = canio::MemoryLink::New();
      auto ch = sim::Channel::New(link);
      if (*channel) (*channel)->Detach(h);
      if (auto err = ch->Attach(h); !err.ok()) return err;
      // Frames reach the hand through the hang switch.
      std::weak_ptr<sim::Channel> weak = ch;
      link->SetSendHandler([weak, hang](const canio::Frame& f) -> base::Error {
        hang->Pass();
        if (auto c = weak.lock()) {
          for (const auto& hand : c->Hands()) hand->Deliver(f);
        }
        return base::Error();
      });
      auto bus = ch->OpenBus();
      if (!bus.ok()) return bus.error();
      *channel = ch;
      opened->push_back(*bus);
      return device::OpenedTransport{*bus, nullptr};
    };
    return a;
  }
};

// A CAN FD simulated hand (sim::fd) reachable as a transport adapter.
struct FDSim {
  std::shared_ptr<sim::fd::Hand> hand;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::shared_ptr<sim::fd::Channel>> channel = std::make_shared<std::shared_ptr<sim::fd::Channel>>();

  explicit FDSim(std::shared_ptr<sim::fd::Hand> h) : hand(std::move(h)) {}

  device::TransportAdapter Adapter(const std::string& iface, const std::string& idPath = "",
                                   const std::string& backend = device::kBackendSocketCAN) const {
    device::TransportAdapter a;
    a.iface = iface;
    a.idPath = idPath;
    a.backend = backend;
    a.protocol = device::kProtocolCANFD;
    a.open = [h = hand, mu = mu, channel = channel]() -> base::Result<device::OpenedTransport> {
      std::lock_guard lock(*mu);
      auto ch = std::make_shared<sim::fd::Channel>();
      ch->Add(h);
      auto bus = ch->Open();
      if (!bus.ok()) return bus.error();
      *channel = ch;
      canio::BusPtr b = *bus;
      return device::OpenedTransport{b, canfd::NewOwnedSession(b, [b] { return b->Close(); })};
    };
    return a;
  }
  std::vector<canio::Frame> Sent() const {
    std::lock_guard lock(*mu);
    return *channel ? (*channel)->Sent() : std::vector<canio::Frame>{};
  }
};

// A discovery that always reports these adapters.
inline device::DiscoverFunc Fixed(std::vector<device::TransportAdapter> adapters) {
  return [adapters](const base::ContextPtr&, const std::vector<std::string>&, const std::string&,
                    const device::StageReporter&) {
    return device::Discovery{adapters, {}};
  };
}

inline const device::Device* FindDevice(const std::vector<device::Device>& list, const std::string& iface) {
  for (const auto& d : list) {
    if (d.iface == iface) return &d;
  }
  return nullptr;
}

// Polls cond until true or the limit passes.
template <class F>
bool Eventually(F cond, base::Duration limit = 5s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace devicetest
