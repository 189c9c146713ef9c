// Advertising the provisioning service straight through the kernel's
// Bluetooth management interface, for BlueZ versions or adapters that
// refuse the D-Bus advertisement registration.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace provisioning {

// Sends management commands and returns their reply parameters. One
// command at a time; the reply is matched by controller index and opcode.
class MgmtCommander {
 public:
  virtual ~MgmtCommander() = default;
  virtual base::Result<std::vector<unsigned char>> Command(const base::ContextPtr& ctx, uint16_t opcode,
                                                           uint16_t index,
                                                           std::span<const unsigned char> params) = 0;
  virtual base::Error Close() = 0;
};

// The management socket as a commander, over an already open descriptor
// (the socket it takes over; tests pass one end of a socketpair).
std::unique_ptr<MgmtCommander> NewMgmtSocket(int fd);
// Opens the raw HCI control channel (needs CAP_NET_ADMIN).
base::Result<std::unique_ptr<MgmtCommander>> OpenMgmtCommandSocket();

// An advertising instance added through the management socket.
class LegacyAdvertisement {
 public:
  virtual ~LegacyAdvertisement() = default;
  virtual uint8_t Instance() const = 0;
  // Removes the instance and closes the socket; once, later calls return
  // the same error.
  virtual base::Error Close() = 0;
};

// The controller index in a BlueZ adapter path such as /org/bluez/hci0.
base::Result<uint16_t> BluezAdapterIndex(const std::string& adapterPath);

// Adds the advertisement on the first free instance of 1..instances.
// Takes the commander; closes it on failure.
base::Result<std::unique_ptr<LegacyAdvertisement>> RegisterLegacyAdvertisement(
    const base::ContextPtr& ctx, std::unique_ptr<MgmtCommander> commander, uint16_t adapterIndex,
    uint32_t instances, const std::string& localName);

// Index from the path, open the socket, register.
base::Result<std::unique_ptr<LegacyAdvertisement>> StartLegacyAdvertisement(const base::ContextPtr& ctx,
                                                                            const std::string& adapterPath,
                                                                            uint32_t instances,
                                                                            const std::string& localName);

}  // namespace provisioning
