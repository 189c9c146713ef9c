#include "base/duration.h"

#include <gtest/gtest.h>

#include "testutil/status.h"

namespace base {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"15m", 15min},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2µs", 2us},
      {"7ns", 7ns},
      {"-1m", -1min},
      {"+2s", 2s},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"15", "time: missing unit in duration \"15\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"abc", "time: invalid duration \"abc\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(FormatDuration, MatchesGoString) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},       {15min, "15m0s"}, {90min, "1h30m0s"}, {90s, "1m30s"}, {1500ms, "1.5s"},   {300ms, "300ms"},
      {1500us, "1.5ms"}, {2us, "2µs"},     {7ns, "7ns"},       {-2s, "-2s"},   {100h, "100h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace base
