// The process logger: one line per record, key=value text in the form
//   time=2026-12-16T06:03:21.123Z level=INFO msg=控制台已启动 addr=127.0.0.1:7081
// Values are written bare when they are printable and hold no blank, '=' or
// '"'; otherwise they are quoted like Go's %q. Secrets never go through here.
//
// Thread-safe: records are written whole, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level l);

// One attribute value, converted to text once.
class LogValue {
 public:
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogValue(T v) : text_(std::to_string(v)) {}                        // NOLINT
  LogValue(bool v) : text_(v ? "true" : "false") {}                  // NOLINT
  LogValue(double v);                                                // NOLINT
  LogValue(std::string_view v) : text_(v) {}                         // NOLINT
  LogValue(const std::string& v) : text_(v) {}                       // NOLINT
  LogValue(const char* v) : text_(v ? v : "") {}                     // NOLINT
  LogValue(const Error& e) : text_(!e.ok() ? e.Text() : "<nil>") {}  // NOLINT
  LogValue(std::chrono::nanoseconds d);                              // NOLINT
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)  // NOLINT
      : LogValue(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to stdout (flushed per record) at the given minimum level.
  explicit Logger(Level min = Level::kInfo);
  // Writes each line (with its line feed) to sink.
  Logger(Level min, Sink sink);

  bool Enabled(Level l) const { return l >= min_; }

  void Log(Level l, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kError, msg, attrs); }

  // Formats one record without the time, for tests and other sinks.
  static std::string FormatRecord(std::string_view time, Level l, std::string_view msg,
                                  std::initializer_list<LogAttr> attrs);

 private:
  Level min_;
  Sink sink_;
  std::mutex mu_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The process-wide default logger (INFO on stdout until replaced).
LoggerPtr DefaultLogger();
void SetDefaultLogger(LoggerPtr l);

// Go slog's rule for bare values.
bool LogValueNeedsQuoting(std::string_view s);

}  // namespace base
