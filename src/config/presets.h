// The preset gestures and dances compiled into the program, from which a new
// data directory is seeded and the built-in system items are restored.
#pragma once

#include <vector>

#include "base/embedded_fs.h"
#include "base/result.h"
#include "dance/dance.h"
#include "gesture/gesture.h"

namespace config {

// Every "*.json" file of "presets/gestures" (resp. "presets/dances") in name
// order. Each call decodes afresh, so callers may change what they get.
base::Result<std::vector<gesture::Gesture>> LoadGesturePresets();
base::Result<std::vector<dance::Dance>> LoadDancePresets();

// The same over any tree, for tests.
base::Result<std::vector<gesture::Gesture>> LoadGesturePresetsFS(const base::EmbeddedFS& tree);
base::Result<std::vector<dance::Dance>> LoadDancePresetsFS(const base::EmbeddedFS& tree);

}  // namespace config
