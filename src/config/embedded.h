// The configuration tree compiled into the program: model descriptors under
// "descriptors", preset gestures and dances under "presets".
#pragma once

#include "base/embedded_fs.h"

const base::EmbeddedFS& EmbeddedConfigFS();
