#pragma once

// Starting programs: helpers run to their end (how did it end?) or left
// waiting for the end of this process, and programs the page starts, waited
// for or left running. The program and its arguments go to the kernel
// directly, never through a shell.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/console_user.h"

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
  // The signal that ended it, or 0.
  int signal = 0;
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

// Splits a parameter text into words the way a POSIX shell splits a simple
// command's words: blanks separate words; single quotes keep everything up to
// the next single quote; double quotes keep everything but let a backslash
// escape ", \, $ and `; outside quotes a backslash keeps the next character.
// Nothing is expanded (no variables, globs or commands). kInvalidArgument for
// an unterminated quote or a trailing backslash.
Result<std::vector<std::string>> splitShellWords(std::string_view text);

// Starts argv[0] (searched in PATH when it holds no slash) with `argv`, in
// `directory` (the current folder when empty), in a session of its own, with
// standard input and output on /dev/null. Fails when the program cannot be
// executed. `environment` ("NAME=value" entries) replaces this process's
// environment when given. The caller must hand the process to waitProgram or
// releaseProgram.
Result<pid_t> spawnProgram(const std::vector<std::string>& argv, const std::string& directory,
                           const std::vector<std::string>* environment = nullptr);

// Waits, without a time limit, for the program to end. An exit code of -1
// and no signal when it cannot be waited for.
ProgramExit waitProgram(pid_t pid);

// Leaves the program running; a background thread collects its exit so that
// it leaves no zombie behind.
void releaseProgram(pid_t pid);

// Whether `path` is a regular file this process may execute.
bool isExecutableFile(const std::string& path);

// The path of a program named without a folder, from PATH (the system's
// default search path when PATH is unset); "" when none is found.
std::string findProgram(const std::string& name);

// This process's environment with the identity variables (HOME, USER,
// LOGNAME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS) of `account` in place of
// its own, for a program started as that user; the rest (display, language)
// stays.
std::vector<std::string> environmentForUser(const UserAccount& account);

// Whether this process runs with root's rights (effective user 0), so that a
// privileged helper may run without asking for a password.
bool runsAsRoot();

}  // namespace veltrisko
