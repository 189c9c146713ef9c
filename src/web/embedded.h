// The compiled-in web application tree. Paths start with "dist/"; the
// program serves `EmbeddedWebFS().Sub("dist")`.
#pragma once

#include "base/embedded_fs.h"

const base::EmbeddedFS& EmbeddedWebFS();
