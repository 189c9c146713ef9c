// The controller program: start-up in a fixed order, serving, and an ordered
// shutdown on SIGINT or SIGTERM.
#pragma once

namespace dashboard {

// Runs the program and returns its exit status: 0 after an orderly shutdown
// or the usage text, 2 for a malformed command line or TLS options, 1 for a
// fatal start-up error. An HTTP serving failure ends the process at once
// with status 1.
int Main(int argc, char** argv);

}  // namespace dashboard
