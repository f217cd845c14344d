#pragma once

// Starting programs for the bridge: a program and its arguments handed to the
// kernel directly, never through a shell.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace veltrisko::bridge {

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

// Waits, without a time limit, for the program to end; its exit status as
// waitpid reports it, or -1.
int waitProgram(pid_t pid);

// Leaves the program running; a background thread collects its exit so that
// it leaves no zombie behind.
void releaseProgram(pid_t pid);

}  // namespace veltrisko::bridge
