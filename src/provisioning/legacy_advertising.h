// Advertising the provisioning service straight through the kernel's
// Bluetooth management interface, for BlueZ versions or adapters that
// refuse the D-Bus advertisement registration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace provisioning {

// Management opcodes and reply events the program uses.
inline constexpr uint16_t kMgmtOpReadAdvertisingFeatures = 0x003D;
inline constexpr uint16_t kMgmtOpAddAdvertising = 0x003E;
inline constexpr uint16_t kMgmtOpRemoveAdvertising = 0x003F;
inline constexpr uint16_t kMgmtEvCommandComplete = 0x0001;
inline constexpr uint16_t kMgmtEvCommandStatus = 0x0002;

// The longest a command waits for its reply (a shorter context deadline
// wins).
inline constexpr std::chrono::seconds kMgmtCommandTimeout{5};

// A non-zero status byte in a management reply. Text: "Bluetooth
// Management 返回 <name> (0x<status>)".
class MgmtStatusError : public base::ErrorRecord {
 public:
  explicit MgmtStatusError(uint8_t status);
  uint8_t status() const { return status_; }

 private:
  uint8_t status_;
};
base::Error NewMgmtStatusError(uint8_t status);

// A failed system call on the management socket: the system's text for
// the error number ("operation not permitted"), with the number kept.
class MgmtSyscallError : public base::ErrorRecord {
 public:
  explicit MgmtSyscallError(int errnum);
  int errnum() const { return errnum_; }

 private:
  int errnum_;
};
base::Error NewMgmtSyscallError(int errnum);

// Sends management commands and returns their reply parameters. One
// command at a time; the reply is matched by controller index and opcode.
class MgmtCommander {
 public:
  virtual ~MgmtCommander() = default;
  virtual base::Result<std::vector<unsigned char>> Command(const base::ContextPtr& ctx, uint16_t opcode, uint16_t index,
                                                           std::span<const unsigned char> params) = 0;
  virtual base::Error Close() = 0;
};

// The management socket as a commander, over an already open descriptor
// (the socket it takes over; tests pass one end of a socketpair). Each
// command waits at most kMgmtCommandTimeout and ends early with ctx.
std::unique_ptr<MgmtCommander> NewMgmtSocket(int fd);
// Opens the raw HCI control channel (needs CAP_NET_ADMIN). A failure is
// worded by LegacyAdvertisingError with the action "打开蓝牙管理接口".
base::Result<std::unique_ptr<MgmtCommander>> OpenMgmtCommandSocket();

// An advertising instance added through the management socket.
class LegacyAdvertisement {
 public:
  virtual ~LegacyAdvertisement() = default;
  virtual uint8_t Instance() const = 0;
  // Removes the instance and closes the socket; once, later calls return
  // the same error. Safe from several threads.
  virtual base::Error Close() = 0;
};

// The controller index in a BlueZ adapter path such as /org/bluez/hci0.
base::Result<uint16_t> BluezAdapterIndex(const std::string& adapterPath);

// The Add Advertising parameters: connectable, the advertising data's own
// Flags (LE General Discoverable, BR/EDR Not Supported) and the service
// UUID (text form) as the only advertised service, the local name (cut to
// 29 bytes) as the scan response.
base::Result<std::vector<unsigned char>> AddAdvertisingParams(uint8_t instance, std::string_view serviceUUID,
                                                              std::string_view localName);

// What Read Advertising Features tells: how many instances the adapter
// has, and which of them are in use.
struct AdvertisingFeatures {
  uint32_t maxInstances = 0;
  std::vector<uint8_t> instances;
};
std::optional<AdvertisingFeatures> ParseAdvertisingFeatures(std::span<const unsigned char> reply);

// Explains a failure of action to the operator; a refusal for want of
// rights (EPERM, or management status 0x14) says how to get them.
base::Error LegacyAdvertisingError(const std::string& action, const base::Error& err);

// Adds the advertisement on the first instance the adapter lists as free
// (Read Advertising Features); where the kernel cannot list them, on the
// first of 1..instances (0 counts as 1) that it accepts. Takes the
// commander; closes it on failure.
base::Result<std::unique_ptr<LegacyAdvertisement>> RegisterLegacyAdvertisement(const base::ContextPtr& ctx,
                                                                               std::unique_ptr<MgmtCommander> commander,
                                                                               uint16_t adapterIndex,
                                                                               uint32_t instances,
                                                                               const std::string& localName);

// Index from the path, open the socket, register.
base::Result<std::unique_ptr<LegacyAdvertisement>> StartLegacyAdvertisement(const base::ContextPtr& ctx,
                                                                            const std::string& adapterPath,
                                                                            uint32_t instances,
                                                                            const std::string& localName);

}  // namespace provisioning
