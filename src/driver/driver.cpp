#include "driver/driver.h"

namespace driver {

base::Error HandDriver::SetTorque(const base::ContextPtr&, const std::vector<double>&) { return ErrUnsupported; }

base::Error HandDriver::WriteState(const base::ContextPtr&, const StateKind&, int, const std::vector<double>&) {
  return ErrUnsupported;
}

base::Result<CANCommandResult> HandDriver::ExecuteCANCommand(const base::ContextPtr&, const std::string&,
                                                             const CANCommandOperation&,
                                                             const std::vector<int64_t>&) {
  return ErrUnsupported;
}

}  // namespace driver
