#include "base/rfc3339.h"

#include <cstdint>
#include <limits>

namespace base {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  // n decimal digits at pos, every index checked against the length.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos > s.size() || s.size() - pos < n) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto at = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || !at(4, '-') || !digits(5, 2, M) || !at(7, '-') || !digits(8, 2, D) || !at(10, 'T') ||
      !digits(11, 2, h) || !at(13, ':') || !digits(14, 2, m) || !at(16, ':') || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  if (M < 1 || M > 12 || D < 1 || static_cast<unsigned>(D) > daysInMonth(Y, static_cast<unsigned>(M)) || h > 23 ||
      m > 59 || sec > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (at(pos, '.')) {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (at(pos, 'Z') || at(pos, 'z')) {
    ++pos;
  } else if (at(pos, '+') || at(pos, '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || !at(pos + 3, ':') || !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Four-digit years keep every step below in range of 64 bits; only the
  // final nanosecond count can overflow.
  const int64_t secs =
      daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + m * 60 + sec - offset;
  using Duration = std::chrono::system_clock::duration;
  using Rep = Duration::rep;
  constexpr Rep kPerSecond = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  constexpr int64_t kNanosPerTick = 1000000000 / kPerSecond;
  const __int128 ticks = static_cast<__int128>(secs) * kPerSecond + frac / kNanosPerTick;
  if (ticks < std::numeric_limits<Rep>::min() || ticks > std::numeric_limits<Rep>::max()) return std::nullopt;
  return std::chrono::system_clock::time_point(Duration(static_cast<Rep>(ticks)));
}

}  // namespace base
