// File helpers: whole-file reads and the atomic replacement of state files.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace base {

// Replaces path with data so that a reader sees the old or the new content,
// never a mix, also across a power loss: a temporary file in the same
// directory is written, flushed to disk, given `perm`, renamed over path, and
// the directory is flushed so the rename itself is durable.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// Writes path in place (create or truncate) with perm.
Error WriteFile(const std::string& path, std::string_view data, mode_t perm);

Result<std::string> ReadFile(const std::string& path);

// Flushes a directory's entries to disk.
Error SyncDir(const std::string& dir);

// The operating system's error text for errno, as Go prints it
// ("open x: no such file or directory").
Error ErrnoError(std::string_view op, const std::string& path, int err);

}  // namespace base
