#include "base/log.h"

#include <ctime>

#include "base/duration.h"
#include "base/format.h"

namespace base {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

LogValue::LogValue(double v) : text_(FormatFloatG(v)) {}
LogValue::LogValue(std::chrono::nanoseconds d) : text_(FormatDuration(d)) {}

bool LogValueNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == ' ' || r == '=' || r == '"' || r == 0xFFFD || !IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

namespace {

void AppendValue(std::string& out, std::string_view v) {
  if (LogValueNeedsQuoting(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[32];
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  char full[128];
  std::snprintf(full, sizeof full, "%s.%03lld%s", buf, static_cast<long long>(ms % 1000), zone);
  return full;
}

}  // namespace

Logger::Logger(Level min)
    : Logger(min, [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }) {}

Logger::Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

std::string Logger::FormatRecord(std::string_view time, Level l, std::string_view msg,
                                 std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  if (!time.empty()) {
    line += "time=";
    line += time;
    line += ' ';
  }
  line += "level=";
  line += LevelName(l);
  line += " msg=";
  AppendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    AppendValue(line, a.key);
    line += '=';
    AppendValue(line, a.value.text());
  }
  line += '\n';
  return line;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(l)) return;
  std::string line = FormatRecord(NowText(), l, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

namespace {
std::mutex gDefaultMu;
LoggerPtr& DefaultSlot() {
  static LoggerPtr slot = std::make_shared<Logger>(Level::kInfo);
  return slot;
}
}  // namespace

LoggerPtr DefaultLogger() {
  std::lock_guard lock(gDefaultMu);
  return DefaultSlot();
}

void SetDefaultLogger(LoggerPtr l) {
  std::lock_guard lock(gDefaultMu);
  DefaultSlot() = std::move(l);
}

}  // namespace base
