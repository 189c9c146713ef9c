// The manager's private records, shared by its source files.
#pragma once

#include <condition_variable>

#include "base/op_lock.h"
#include "base/thread_annotations.h"
#include "device/device.h"

namespace device {

// What changes about a device: its identification, the override and the
// driver it is operated with.
struct Manager::deviceState {
  std::string model;
  std::string side = kSideUnknown;
  std::string detectedModel;
  std::string detectedSide;
  std::optional<Configuration> override;
  uint8_t nodeId = 0;
  bool online = false;
  bool closed = false;  // closed and out of the table: no lease may start
  driver::HandDriverPtr drv;
  driver::DescriptorPtr desc;
};

// One device. The identity of the channel (iface ... session) is fixed at
// creation. The state changes only with opMu held exclusively, and is read
// and written under stateMu, a leaf lock held only to copy it: listing and
// lookups never wait for a device's I/O.
struct Manager::managedDevice {
  std::string iface;
  std::string idPath;
  std::string backend;
  std::string protocol;
  canio::BusPtr bus;
  canfd::SessionPtr session;
  bool resetLink = true;  // see TransportAdapter

  // Leases hold it shared (possibly ending on another thread); probing,
  // reconfiguring and closing hold it exclusively.
  base::OpLock opMu;

  mutable base::Mutex stateMu;
  deviceState state GUARDED_BY(stateMu);

  deviceState Load() const {
    base::MutexLock l(stateMu);
    return state;
  }
  // Caller holds opMu exclusively (or owns a device nobody else sees).
  void Store(deviceState s) {
    base::MutexLock l(stateMu);
    state = std::move(s);
  }

  Device Snapshot() const {
    deviceState s = Load();
    Device d;
    d.iface = iface;
    d.idPath = idPath;
    d.backend = backend;
    d.protocol = protocol;
    d.model = s.model;
    d.side = s.side;
    d.detectedModel = s.detectedModel;
    d.detectedSide = s.detectedSide;
    d.override = s.override;
    d.nodeId = s.nodeId;
    d.online = s.online;
    return d;
  }
};

struct Manager::probeResult {
  std::string model;
  std::string side = kSideUnknown;
  uint8_t nodeID = 0;
  driver::HandDriverPtr drv;
  driver::DescriptorPtr desc;
  bool online = false;
};

// The state a device is operated under: detected or configured.
struct Manager::effective {
  std::string model;
  std::string side;
  driver::HandDriverPtr drv;
  driver::DescriptorPtr desc;
  bool online = false;
};

struct Manager::connectionOperation {
  base::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  base::Error err GUARDED_BY(mu);
  std::string stage GUARDED_BY(mu);
  base::CancelFunc cancel;
};

// The protocol a model speaks: "CANFD" for family "canfd", "CAN" otherwise.
std::string protocolOf(const model::Descriptor& d);

}  // namespace device
