#pragma once

// Running a helper program to its end and learning how it ended: the
// program and its arguments go to the kernel directly, never through a shell.

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace veltrisko {

struct RunOptions {
  // The program is killed (SIGKILL) when it runs longer.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // Standard output and error are collected (at most output_limit bytes are
  // kept); otherwise they go to /dev/null. Standard input is /dev/null.
  bool capture_output = false;
  size_t output_limit = 64 * 1024;
};

struct ProgramExit {
  // The exit code; -1 when a signal ended the program.
  int exit_code = -1;
  bool timed_out = false;
  // Standard output and error, interleaved as written (capture_output only).
  std::string output;
};

// Starts argv[0] (searched in PATH when it holds no slash) with `argv` and
// this process's environment, and waits for it. kNotFound when the program
// cannot be started. Blocking. Called on: any thread.
Result<ProgramExit> runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether this process runs with root's rights (effective user 0), so that a
// privileged helper may run without asking for a password.
bool runsAsRoot();

}  // namespace veltrisko
