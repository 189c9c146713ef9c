// The provisioning session on the air: a GATT service on BlueZ (system
// D-Bus) with an information, a request and a status characteristic, a
// pairing window, a pairing agent that needs no user, and an LE
// advertisement (falling back to the management socket).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "provisioning/session.h"

namespace provisioning {

inline constexpr const char* kServiceUUID = "a411fa73-adea-4f56-95e7-d227e26014b9";
inline constexpr const char* kInfoCharUUID = "c2ea634a-e6de-46fa-b8e2-1760bcafde22";
inline constexpr const char* kRequestCharUUID = "f9170d95-5018-4180-9d9a-7b212482057f";
inline constexpr const char* kStatusCharUUID = "63b58f73-3cac-4862-9a75-3e5ce6c27e0b";

struct BLEConfig {
  std::chrono::nanoseconds Window{0};  // 0 or less: open until closed
  base::LoggerPtr Log;                 // none: the process-wide default
};

class BLEService {
 public:
  virtual ~BLEService() = default;
  // Restores the adapter and leaves the bus. Once; safe from several
  // threads, every call returns the same error.
  virtual base::Error Close() = 0;
};

// "ZH-" and the last four characters of the id without hyphens.
std::string LocalName(const std::string& controllerID);

base::Result<std::unique_ptr<BLEService>> StartBLE(const base::ContextPtr& ctx, const BLEConfig& cfg,
                                                   const SessionPtr& session);

}  // namespace provisioning
