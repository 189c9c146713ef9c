// File helpers: whole-file reads and the atomic replacement of state files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace base {

// Replaces path with data so that a reader sees the old or the new content,
// never a mix, also across a power loss: a temporary file in the same
// directory is written, flushed to disk, given `perm`, renamed over path, and
// the directory is flushed so the rename itself is durable. The temporary
// name is short (".tmp-" and six characters), so any path whose last element
// fits a file name can be written, and it is removed again on failure.
//
// Every failure is returned, including a failed flush of the directory after
// the rename (kSyncDir): the new content is then in place but may not
// survive a power loss. AtomicWriteStep tells callers which step failed.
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
