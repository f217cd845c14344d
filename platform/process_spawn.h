#pragma once

// Starting programs: a program and its arguments handed to the
// kernel directly, never through a shell.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/console_user.h"

namespace veltrisko {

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

// How a program ended.
struct ProgramEnd {
  bool exited = false;  // by exit(): `code` holds its exit code
  int code = -1;
  int signal = 0;  // the signal that ended it, when it did not exit
};

// Waits, without a time limit, for the program to end; `exited` false with
// no signal when it cannot be waited for.
ProgramEnd waitProgram(pid_t pid);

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

}  // namespace veltrisko
