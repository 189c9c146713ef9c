// The manager's private records, shared by its source files.
#pragma once

#include <condition_variable>

#include "device/device.h"

namespace device {

// One device. The identity of the channel (iface ... session) is fixed at
// creation. The rest changes only with opMu held exclusively, and, once the
// device is in the table, also with mu_ held exclusively; so readers may
// hold either lock (mu_ shared for listing, opMu shared for leases).
struct Manager::managedDevice {
  std::string iface;
  std::string idPath;
  std::string backend;
  std::string protocol;
  canio::BusPtr bus;
  canfd::SessionPtr session;
  bool resetLink = true;  // see TransportAdapter

  mutable std::shared_mutex opMu;

  std::string model;
  std::string side = kSideUnknown;
  std::string detectedModel;
  std::string detectedSide;
  std::optional<Configuration> override;
  uint8_t nodeId = 0;
  bool online = false;
  driver::HandDriverPtr drv;
  driver::DescriptorPtr desc;

  Device Snapshot() const {
    Device d;
    d.iface = iface;
    d.idPath = idPath;
    d.backend = backend;
    d.protocol = protocol;
    d.model = model;
    d.side = side;
    d.detectedModel = detectedModel;
    d.detectedSide = detectedSide;
    d.override = override;
    d.nodeId = nodeId;
    d.online = online;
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
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  base::Error err;         // guarded by mu
  base::CancelFunc cancel;
  std::string stage;       // guarded by the manager's connectionMu_
};

struct Manager::sinkCell {
  std::atomic<std::shared_ptr<const canlog::Sink>> sink;
};

// The protocol a model speaks: "CANFD" for family "canfd", "CAN" otherwise.
std::string protocolOf(const model::Descriptor& d);

}  // namespace device
