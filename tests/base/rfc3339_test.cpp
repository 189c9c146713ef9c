/*
 * Checks ParseRFC3339 by turning each parsed time into a count of nanoseconds since 1970 and
 * comparing it with a table. Refused text is expected as nullopt, which keeps it distinct from the
 * valid result 0.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using namespace std::chrono;

// Nanoseconds since 1970 of a parsed text, or nullopt.
std::optional<int64_t> Nanos(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  // A signed 64-bit count sets the range that the boundary rows probe; times before 1970 are
  // negative.
  return duration_cast<nanoseconds>(t->time_since_epoch()).count();
}

TEST(ParseRFC3339, ReadsValidTimesAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  constexpr int64_t kS = 1000000000;
  // Offsets are subtracted to reach UTC: midnight at -01:30 is 01:30 UTC, or 5400 seconds. Digits
  // past the ninth are cut, not rounded, and a lowercase z is accepted. The lowest valid time is
  // -9223372037 seconds plus 145224192 ns, which is exactly INT64_MIN; the whole seconds alone,
  // multiplied out, would already overflow, so the order of the arithmetic matters.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T06:03:21.5Z", int64_t{1797401001} * kS + 500000000},
      {"2024-02-29T00:00:00Z", int64_t{1709164800} * kS},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1970-01-01T08:00:00+08:00", 0},
      {"1970-01-01T00:00:00-01:30", 5400 * kS},
      {"1970-01-01T00:00:00.1234567891234z", 123456789},
      // The widest range a clock time point holds, and one step beyond.
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      // Offsets cut short must not be read past the end of the text.
      {"2026-01-01T00:00:00+1:2", std::nullopt},
      {"2026-01-01T00:00:00+01:2", std::nullopt},
      {"2026-01-01T00:00:00+01", std::nullopt},
      {"2026-01-01T00:00:00+", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01T00:00:00+01:60", std::nullopt},
      {"2026-01-01T00:00:00+01:00x", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:60Z", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"+026-01-01T00:00:00Z", std::nullopt},
      {" 2026-01-01T00:00:00Z", std::nullopt},
      {"20260-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"2026", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text matches only nullopt and a wrongly accepted one fails
    // whatever its value.
    EXPECT_EQ(Nanos(c.text), c.want);
  }
}

}  // namespace
}  // namespace base
