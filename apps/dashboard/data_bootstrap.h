// The runtime data directory on a fresh machine, and the built-in "system"
// gestures and dances that later versions of the program rely on.
//
// initializeDataDir seeds an empty or missing data directory from the preset
// gestures and dances compiled into the program. Seeding is atomic: the data
// directory is either complete or as it was, and a directory that already
// holds any file is never touched. After the stores are open, the ensure*
// passes put back built-in content without touching what users changed.
//
// Everything here runs once, on the main thread, before anything else uses the
// data directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dance/dance.h"
#include "gesture/gesture.h"

namespace dashboard {

// Where the presets come from; the compiled-in ones unless a test says
// otherwise.
struct PresetSource {
  std::function<base::Result<std::vector<gesture::Gesture>>()> gestures;
  std::function<base::Result<std::vector<dance::Dance>>()> dances;
};
const PresetSource& embeddedPresets();

// The gestures games rely on: restored whenever they are missing.
const std::vector<std::string>& gameGestureNames();
// The system gestures whose T3 part is restored when a user removed it.
const std::vector<std::string>& t3SystemGestureNames();

// True as soon as one entry under dir is not a directory. A missing dir, or
// one with only empty sub-directories, counts as empty.
base::Result<bool> dataDirHasFiles(const std::string& dir);

// Seeds dir when it has no files; true when it did.
base::Result<bool> initializeDataDir(const std::string& dir, const PresetSource& presets = embeddedPresets());

// Writes every preset gesture into "gestures" and every preset dance (with its
// revision reset to 0) into "dances" under dir.
base::Error seedEmbeddedData(const std::string& dir, const PresetSource& presets = embeddedPresets());

// For each name: saves the preset's models that the stored gesture lacks (the
// whole preset when the gesture is missing).
base::Error ensureEmbeddedGestureCoverage(gesture::Store& store, const std::vector<std::string>& names,
                                          const PresetSource& presets = embeddedPresets());

// For each name whose stored gesture lacks `model`: saves the preset's steps
// for that model. Gestures missing from the store stay missing.
base::Error ensureEmbeddedGestureModelCoverage(gesture::Store& store, const std::vector<std::string>& names,
                                               std::string_view model, const PresetSource& presets = embeddedPresets());

// For each stored dance that has a preset covering `model` while the stored
// dance lacks it: saves the preset's data for `model`.
base::Error ensureEmbeddedDanceModelCoverage(dance::Store& store, std::string_view model,
                                             const PresetSource& presets = embeddedPresets());

// Restores the strict-timeline dances: "移液枪_Pipette" and
// "仿生手_BionicHand" when missing, and the T2 and T3 parts of a stored
// "WRC" when missing or without steps.
base::Error ensureEmbeddedTimelineDances(dance::Store& store, const PresetSource& presets = embeddedPresets());

}  // namespace dashboard
