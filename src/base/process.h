// Child processes: one command run to its end, with a text on its standard
// input, its output captured (standard error mixed in, in the order written)
// and its run bound to a context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace base {

enum class ChildInput {
  kInherit,  // the program's own standard input
  kNull,     // /dev/null
  kText,     // CommandOptions::input, then end of file
};

enum class ChildOutput {
  kInherit,  // the program's own stream
  kDiscard,  // /dev/null
  kCapture,  // into the caller's text; both streams captured share it
};

struct CommandOptions {
  ChildInput stdinMode = ChildInput::kInherit;
  // Written to the child's standard input with kText. It never appears on
  // a command line or in an error, so it may carry a secret.
  std::string input;
  ChildOutput stdoutMode = ChildOutput::kInherit;
  ChildOutput stderrMode = ChildOutput::kInherit;
};

// Runs argv (argv[0] looked up on PATH unless it holds a '/') and waits for
// it. When ctx ends first the child is killed (SIGKILL) and reaped at once;
// the error is then "signal: killed" with ctx's error as its cause. Other
// failures read like Go's os/exec: "exec: \"x\": executable file not found
// in $PATH", "fork/exec x: ...", "exit status N", "signal: ...". Captured
// output is stored in *output, also when the command fails. A child that
// exits while something it started still holds the output open is waited
// for until that closes or ctx ends.
Error RunCommand(const ContextPtr& ctx, const std::vector<std::string>& argv, const CommandOptions& opts = {},
                 std::string* output = nullptr);

// The path of the executable file name in the absolute directories of PATH
// (empty and relative entries are skipped: a program is never taken from
// the working directory by accident). A name holding a '/' is checked as
// it is. Fails with "exec: \"name\": executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name);

}  // namespace base
