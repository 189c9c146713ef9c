#include "hands/register.h"

#include "hands/r7/r7.h"
#include "hands/t6/t6.h"
#include "hands/t8/t8.h"
#include "handreg/handreg.h"

namespace hands {

void RegisterBuilders() {
  handreg::Register("r7", r7::Build);
  handreg::Register("t6", t6::Build);
  handreg::Register("t8", t8::Build);
}

}  // namespace hands
