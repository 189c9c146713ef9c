// File helpers: whole-file reads and the atomic replacement of state files.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The one way state and record files are saved. path is replaced with data
// so that a reader sees the old or the new content, never a mix, also across
// a crash or a power loss: a temporary file is created in the same directory
// with mode `perm` (before any byte of data is in it), written, flushed to
// disk and closed, renamed over path, and the directory is flushed so the
// rename itself is durable. The temporary name is short (".tmp-" and six
// characters), so any path whose last element fits a file name can be
// written, and it is removed again on failure.
//
// Every failure is returned, and callers report it as a failed save; none is
// worked around. Up to the rename (kCreate, kWrite, kRename) path is left as
// it was. A failed flush of the directory after the rename (kSyncDir) is a
// failed save too: the new content is in place but may not survive a power
// loss. path is never rewritten in place, not even where the rename is
// refused (a directory in the way, a file mounted over path, a read-only
// directory with a writable file in it): an in-place rewrite that a crash
// interrupts leaves a truncated file. AtomicWriteStep tells callers which
// step failed, for their messages.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// The steps of WriteFileAtomic, in order.
enum class WriteStep {
  kCreate,   // the temporary file could not be created
  kWrite,    // writing, flushing, setting the mode or closing it failed
  kRename,   // it could not replace path; path is unchanged
  kSyncDir,  // path holds the new content, the directory flush failed
};

// The step at which err (returned by WriteFileAtomic, possibly wrapped)
// failed; nullopt for success and for other errors.
std::optional<WriteStep> AtomicWriteStep(const Error& err);

// Creates dir and every missing parent, like `mkdir -p`. Directories it
// creates get exactly perm, whatever the umask; existing ones are left as
// they are. A path that exists but is not a directory fails with ENOTDIR.
Error MkdirAll(const std::string& dir, mode_t perm);

// Writes path in place (create or truncate) with perm.
Error WriteFile(const std::string& path, std::string_view data, mode_t perm);

Result<std::string> ReadFile(const std::string& path);

// Flushes a directory's entries to disk.
Error SyncDir(const std::string& dir);

// The operating system's error text for errno, as Go prints it
// ("open x: no such file or directory").
Error ErrnoError(std::string_view op, const std::string& path, int err);

}  // namespace base
