// The latched stop: POST /api/stop stops every gesture and dance, makes
// each hand hold where it stands and latches; until DELETE /api/stop
// releases it, every operation that could move a hand is refused with 409.
//
// The latch lives in the motion arbiter (motion::Arbiter::Latch), which
// admits every driver command, gesture and dance on the operation the
// route decoded; these routes only engage, release and report it.
#pragma once

#include "base/error.h"
#include "motion/motion.h"

namespace api {

// Answer of every motion route while the stop is latched (409).
extern const base::Error& ErrStopLatched;  // "急停已触发"

inline constexpr const char* kEventEStop = "estop";

}  // namespace api
