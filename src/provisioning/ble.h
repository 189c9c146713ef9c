// The provisioning session on the air: a GATT service on BlueZ (system
// D-Bus) with an information, a request and a status characteristic, a
// pairing window, a pairing agent that needs no user, and an LE
// advertisement (falling back to the management socket).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "provisioning/legacy_advertising.h"
#include "provisioning/session.h"

namespace provisioning {

inline constexpr const char* kServiceUUID = "a411fa73-adea-4f56-95e7-d227e26014b9";
inline constexpr const char* kInfoCharUUID = "c2ea634a-e6de-46fa-b8e2-1760bcafde22";
inline constexpr const char* kRequestCharUUID = "f9170d95-5018-4180-9d9a-7b212482057f";
inline constexpr const char* kStatusCharUUID = "63b58f73-3cac-4862-9a75-3e5ce6c27e0b";

// Where the application's objects live on the bus: the object manager at the
// root, "agent", "service0" with "service0/char0".."char2", "advertisement0".
inline constexpr const char* kAppRootPath = "/com/zelvix/provisioning";

// Every start failure past the session check wraps this ("BLE 配网不可用").
extern const base::Error ErrBLEUnavailable;

// Starts advertising through the management socket (adapter path, number
// of advertising instances, local name).
using LegacyAdvertiser = std::function<base::Result<std::unique_ptr<LegacyAdvertisement>>(
    const base::ContextPtr& ctx, const std::string& adapterPath, uint32_t instances, const std::string& localName)>;

struct BLEConfig {
  std::chrono::nanoseconds Window{0};  // 0 or less: open until closed
  base::LoggerPtr Log;                 // none: the process-wide default
  // Used when BlueZ refuses the advertisement; none: StartLegacyAdvertisement.
  LegacyAdvertiser Legacy{};
};

class BLEService {
 public:
  virtual ~BLEService() = default;
  // Restores the adapter and leaves the bus. Once; safe from several
  // threads, every call returns the same error.
  virtual base::Error Close() = 0;
};

// "ZH-" and the last four characters of the id without hyphens (the whole
// id when it is that short, "hand" when it is empty).
std::string LocalName(const std::string& controllerID);

// What a status notification carries: ["<state>",<seq>], the state of the
// status document and a number that grows by one with every notification
// (modulo 65536). At most 19 bytes, so it fits a single notification at
// the smallest ATT MTU (23) of any phone; the whole document, with the
// error message, is read from the same characteristic.
Bytes StatusNotification(const Bytes& statusDoc, uint16_t seq);

// Finds a BlueZ adapter on the system bus, opens it for pairing for the
// window, exports the GATT service, the pairing agent and the advertisement
// (the management socket when BlueZ refuses the advertisement) and turns
// the session's status documents into notifications. Every failure closes
// what was set up, which restores the adapter's settings. Without BlueZ on
// the bus it starts all the same and registers once bluetoothd appears;
// it registers again whenever bluetoothd restarts, until the window
// closes. Bonds made during the window are removed when their device
// disconnects and when the service closes, so that a phone that forgot
// the controller can pair again.
base::Result<std::unique_ptr<BLEService>> StartBLE(const base::ContextPtr& ctx, const BLEConfig& cfg,
                                                   const SessionPtr& session);

}  // namespace provisioning
