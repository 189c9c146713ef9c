// CAN FD identification: each hand family's probe (registered with handreg
// beside its builder) asked in turn on the bus's session, the family of the
// model the bus had before first.
#include <mutex>

#include "device/device.h"
#include "handreg/handreg.h"
#include "hands/register.h"

namespace device {

Identity identifyCANFD(const base::ContextPtr& ctxIn, const canfd::SessionPtr& session, const canlog::Emitter& emit,
                       const std::string& hint) {
  // Identification may run before any manager registered the families.
  static std::once_flag registered;
  std::call_once(registered, hands::RegisterBuilders);
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  for (const auto& probe : handreg::ProbesFor(hint)) {
    if (ctx->Done()) break;
    if (auto found = probe(ctx, session, kCANFDRequestLimit, emit)) {
      Identity id;
      id.model = found->model;
      id.side = found->side;
      id.nodeID = found->nodeID;
      return id;
    }
  }
  return {};
}

}  // namespace device
