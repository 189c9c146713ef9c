#include "hands/register.h"

#include "handreg/handreg.h"
#include "hands/r7/r7.h"
#include "hands/t6/t6.h"
#include "hands/t8/t8.h"

namespace hands {

void RegisterBuilders() {
  // Probes run cheapest first when the bus's last model gives no hint: HOP
  // is one request, T6 two, R7 a sweep of 31 nodes.
  handreg::Register("t8", t8::Build);
  handreg::RegisterProbe("t8", 0, {"T8"}, t8::Identify);
  handreg::Register("t6", t6::Build);
  handreg::RegisterProbe("t6", 1, {"T6"}, t6::Identify);
  handreg::Register("r7", r7::Build);
  handreg::RegisterProbe("r7", 2, {"R7"}, r7::Identify);
}

}  // namespace hands
