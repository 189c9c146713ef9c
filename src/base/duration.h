// Duration texts in Go's form, as the command line and the logs use them:
// "15m", "90s", "0", "1h30m", "1.5s", "300ms" are read; durations are written
// as Go's Duration.String writes them ("15m0s", "1h30m0s", "0s", "1.5s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
