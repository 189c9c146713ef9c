#include "driver/errors.h"

namespace driver {

const base::Error ErrUnsupported = base::Error::New("该型号不支持此操作");
const base::Error ErrInvalidArgument = base::Error::New("参数无效");
const base::Error ErrNotEnabled = base::Error::New("设备未使能，请先使能后再控制关节");

}  // namespace driver
