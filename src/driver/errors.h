// The hand drivers' sentinel errors. Callers recognise them with base::Is,
// also when wrapped, and the API maps them to HTTP statuses.
#pragma once

#include "base/error.h"

namespace driver {

extern const base::Error ErrUnsupported;      // "该型号不支持此操作"
extern const base::Error ErrInvalidArgument;  // "参数无效"
extern const base::Error ErrNotEnabled;       // "设备未使能，请先使能后再控制关节"

}  // namespace driver
