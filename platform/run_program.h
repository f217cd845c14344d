#pragma once

// Starting helper programs: run to their end (how did it end?), or left
// waiting for the end of this process. The program and its arguments go to
// the kernel directly, never through a shell.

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
Result<ProgramExit> runProgram(const std::vector<std::string>& argv,
                               const RunOptions& options = {});

// Starts argv[0] (an absolute path) with its standard input on a pipe whose
// other end this process keeps open, unseen by programs it starts, until it
// ends, however it ends (SIGKILL and crashes included): the helper reads
// end-of-file then, and can do what must follow the end of this process.
// The helper runs in a session of its own (a terminal's Ctrl+C does not
// reach it), with standard output and error on /dev/null; it is not waited
// for. Called on: any thread.
Status startDeathWatch(const std::vector<std::string>& argv);

// Whether this process runs with root's rights (effective user 0), so that a
// privileged helper may run without asking for a password.
bool runsAsRoot();

}  // namespace veltrisko
