// Pieces of the cloud link shared between its source files (internal).
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "cloudprotocol/protocol.h"
#include "httpserver/server.h"

namespace cloudclient {

// Largest body of a relayed answer (8 MiB).
inline constexpr size_t kRelayResponseLimit = cloudprotocol::kMaxResponseBody;
// Largest enrol or link answer that is read (1 MiB).
inline constexpr size_t kEnrollAnswerLimit = 1u << 20;

// Serves one relayed request with handler and gives the response message:
// the path rule, the local request, the capture with its size limit.
cloudprotocol::Message Dispatch(const httpserver::Handler& handler, const base::ContextPtr& ctx,
                                const cloudprotocol::Message& msg, size_t limit);

// The answer to a relayed request that found every worker and the queue
// taken: 503 with the envelope "控制器繁忙，请稍后重试".
cloudprotocol::Message BusyResponse(const std::string& id);

}  // namespace cloudclient
