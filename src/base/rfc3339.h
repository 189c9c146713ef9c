// RFC 3339 times as the state files, store records and CAN log entries
// carry them: "2026-12-16T06:03:21.5Z", "2026-12-16T14:03:21+08:00".
//
// Reading is strict, because the texts come from files a person may edit
// and from peers: exactly four year digits, two-digit fields in range, a
// day that exists in its month, at least one fraction digit after a point
// (digits past the ninth are ignored), then "Z", "z" or an offset ±hh:mm.
// A time outside what a clock time point holds (nanoseconds since 1970 in
// 64 bits: 1677-09-21 to 2262-04-11) is refused rather than wrapped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace base {

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace base
