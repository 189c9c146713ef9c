// Diagnostics of the bus layer: a small logger interface so that the layer
// does not depend on how the program logs.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/format.h"
#include "base/log.h"

namespace canio {

class Logger {
 public:
  using Args = std::initializer_list<base::FormatArg>;
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view format, Args args = {}) = 0;
  virtual void Infof(std::string_view format, Args args = {}) = 0;
  virtual void Warnf(std::string_view format, Args args = {}) = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Discards everything; the default.
LoggerPtr noopLogger();

// Writes through a process logger, one record per call with the formatted
// text as its message.
LoggerPtr NewBaseLogger(base::LoggerPtr logger);

}  // namespace canio
