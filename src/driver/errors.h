// The hand drivers' sentinel errors. Callers recognise them with base::Is,
// also when wrapped, and the API maps them to HTTP statuses.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace driver {

extern const base::Error ErrUnsupported;      // "该型号不支持此操作"
extern const base::Error ErrInvalidArgument;  // "参数无效"
extern const base::Error ErrNotEnabled;       // "设备未使能，请先使能后再控制关节"

// An error with exactly `text` that is recognised as ErrInvalidArgument, so
// that a caller's mistake (a wrong number of values) is answered as a bad
// request, not as a failure of the hand.
inline base::Error InvalidArgument(std::string text) { return base::WithCause(std::move(text), ErrInvalidArgument); }

}  // namespace driver
