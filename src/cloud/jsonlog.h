// JSON-lines logging for the cloud service on top of the process logger.
//
// base::Logger writes key=value records; the cloud service writes one JSON
// object per line instead. JSONLines turns each finished record into
// {"time":...,"level":...,"msg":...,key:value...} (every value a JSON
// string) before it reaches the real output, so every component keeps
// logging through the one base::Logger type.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace cloud {

// One key=value record (with its line feed) as a JSON line; a line that is
// not a record is kept as the "msg" of an INFO record.
std::string RecordToJSON(std::string_view record);

// A logger whose records go to sink as JSON lines.
base::LoggerPtr NewJSONLogger(base::Level min, base::Logger::Sink sink);
// The same on standard output, flushed per record.
base::LoggerPtr NewJSONLogger(base::Level min);

}  // namespace cloud
