// Small helpers shared by the CAN FD hand clients.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "canfd/canfd.h"
#include "canlog/canlog.h"

namespace hands {

// A wait for frames that ends at a deadline and never outlives ctx. It makes
// one deadline context for the whole wait, however many frames it reads: a
// context per frame would cost allocations and a visit of the timer thread
// for every frame of a busy bus.
class FrameWait {
 public:
  FrameWait(const base::ContextPtr& ctx, base::Clock::time_point deadline) {
    std::tie(ctx_, cancel_) = base::WithDeadline(ctx ? ctx : base::Context::Background(), deadline);
  }
  ~FrameWait() { cancel_(); }
  FrameWait(const FrameWait&) = delete;
  FrameWait& operator=(const FrameWait&) = delete;

  // The next frame; the deadline's error once it has passed.
  base::Result<canio::Frame> Read(canfd::Transport& t) { return t.ReadOne(ctx_); }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

// A failing transport (a closed bus, say) answers at once; this pause keeps a
// wait that ignores such errors from spinning until its deadline.
inline void pauseAfterReadError(base::Clock::time_point deadline) {
  auto now = base::Clock::now();
  if (now < deadline) {
    base::SleepFor(base::Context::Background(), std::min<base::Duration>(deadline - now, std::chrono::milliseconds(1)))
        .Ignore();
  }
}

// Reports one frame to the emitter and, at debug level, to the logger.
inline void reportFrame(const canlog::Emitter& emit, const base::LoggerPtr& logger, const char* dir, uint32_t id,
                        std::span<const uint8_t> data) {
  if (emit) emit(dir, id, true, data);
  if (logger && logger->Enabled(base::Level::kDebug)) {
    logger->Debug("CAN", {{"dir", dir},
                          {"id", base::Sprintf("0x%08X", id)},
                          {"len", data.size()},
                          {"data", canlog::hexBytes(data.first(std::min<size_t>(data.size(), 16)))}});
  }
}

inline base::Error ctxErr(const base::ContextPtr& ctx) { return ctx ? ctx->Err() : base::Error(); }

}  // namespace hands
