// CAN FD identification: up to three probes (HOP, T6, R7) on the bus's
// session, in an order that tries the model the bus had before first.
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "device/device.h"
#include "hands/r7/r7.h"
#include "hands/t6/t6.h"
#include "hop/hop.h"

namespace device {

namespace {

constexpr uint32_t kHOPRequestID = 0x7FF;
constexpr uint32_t kHOPRightAnswerID = 0x401;
constexpr uint32_t kHOPLeftAnswerID = 0x402;

std::optional<Identity> probeHOP(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                 const canlog::Emitter& emit) {
  auto client = hop::NewClient(session, kCANFDRequestLimit, emit, kHOPRequestID,
                               {kHOPRightAnswerID, kHOPLeftAnswerID});
  auto answer = client->ProductInfoWithResponseID(ctx);
  if (!answer.ok()) return std::nullopt;
  if (!base::EqualFoldASCII(base::TrimSpace(answer->Info.Protocol), "HOP")) return std::nullopt;
  Identity id;
  id.model = base::TrimSpace(answer->Info.Model);
  if (id.model.empty()) return std::nullopt;
  if (answer->ResponseID == kHOPRightAnswerID) {
    id.side = kSideRight;
  } else if (answer->ResponseID == kHOPLeftAnswerID) {
    id.side = kSideLeft;
  } else {
    return std::nullopt;
  }
  return id;
}

std::optional<Identity> probeT6(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                const canlog::Emitter& emit) {
  for (uint8_t dev : {uint8_t{1}, uint8_t{2}}) {
    if (ctx->Done()) return std::nullopt;
    auto client = hands::t6::NewClientSession(session, dev, kCANFDRequestLimit, nullptr, emit);
    auto info = client->GetDeviceInfo(ctx);
    if (!info.ok()) continue;
    Identity id;
    id.model = "T6";
    id.side = (info->HandSide == kSideLeft || info->HandSide == kSideRight) ? info->HandSide : kSideUnknown;
    return id;
  }
  return std::nullopt;
}

std::optional<Identity> probeR7(const base::ContextPtr& ctx, const canfd::SessionPtr& session,
                                const canlog::Emitter& emit) {
  for (uint8_t node = 1; node <= 31; ++node) {
    if (ctx->Done()) return std::nullopt;
    auto client = hands::r7::NewClientSession(session, node, 0, kCANFDRequestLimit, nullptr, emit);
    auto info = client->GetDeviceInfo(ctx);
    if (!info.ok()) continue;
    if (info->ProductID != hands::r7::kProductID || info->NodeID != node) continue;
    Identity id;
    id.model = "R7";
    id.side = info->HandType == 0 ? kSideLeft : info->HandType == 1 ? kSideRight : kSideUnknown;
    id.nodeID = node;
    return id;
  }
  return std::nullopt;
}

}  // namespace

Identity identifyCANFD(const base::ContextPtr& ctxIn, const canfd::SessionPtr& session, const canlog::Emitter& emit,
                       const std::string& hint) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  using probeFn = std::optional<Identity> (*)(const base::ContextPtr&, const canfd::SessionPtr&,
                                              const canlog::Emitter&);
  std::vector<probeFn> order;
  if (hint == "R7") {
    order = {probeR7, probeHOP, probeT6};
  } else if (hint == "T6") {
    order = {probeT6, probeHOP, probeR7};
  } else {
    order = {probeHOP, probeT6, probeR7};
  }
  for (auto fn : order) {
    if (ctx->Done()) break;
    if (auto id = fn(ctx, session, emit)) return *id;
  }
  return {};
}

}  // namespace device
