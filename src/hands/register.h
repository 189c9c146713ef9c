// Registers the CAN FD drivers' builders and identification probes ("r7",
// "t6", "t8") with handreg.
//
// Static libraries drop object files nobody references, so registration is
// an explicit call rather than a static initialiser: the program calls this
// once at start, before the first handreg::Build. Calling it again is harmless.
#pragma once

namespace hands {

void RegisterBuilders();

}  // namespace hands
