// The built-in catalogue of hand model descriptors.
#pragma once

#include "base/result.h"
#include "model/registry.h"

namespace config {

// Loads every descriptor of the compiled-in "descriptors" directory; the
// program cannot run without them, so any failure is fatal to start-up.
base::Result<model::RegistryPtr> LoadRegistry();

}  // namespace config
