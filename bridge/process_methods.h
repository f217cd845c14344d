#pragma once

// The process and session methods of window.external:
//    9 my_run            (verb, file, parameters, directory, show state) -> "true" / "false"
//   67 my_runAndWait     (same) -> answered after the started process has ended
//   65 my_runAsUser      (file, parameters, directory, verb, show state) -> "true" / "false"
//   11 my_isProcessExist (executable name) -> "true" / "false"
//   12 my_killProcess    (executable name) -> "true" / "false"
//   64 my_getActiveSid   -> the console user's SID text, or ""
//   56 my_isAdmin        -> "true" when the effective user is root
//
// Starting: with the verb "open" or the empty verb, a program (a file name
// found in PATH, or the path of an executable file) is started directly with
// the parameter text split into words as a shell splits them, never through a
// shell; a URL, a document or a folder goes to the desktop's default handler.
// The verb "runas" starts the program through the elevation helper
// (my_runAndWait answers "false" when the user declines). Any other verb, a
// file that is neither, or parameters that cannot be split answer "false".
// Called on: UI thread.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_types.h"

namespace veltrisko::bridge {

struct ProcessDeps {
  // The SID text of the user at the console, or "". Default:
  // GetActiveConsoleUserSid.
  std::function<std::string()> activeConsoleSid;
  // The uid of the user at the console, for my_runAsUser while running as
  // root. Default: activeConsoleUid.
  std::function<std::optional<uid_t>()> consoleUid;
  // The command that opens a URL, document or folder with the desktop's
  // default handler; the item is appended.
  std::vector<std::string> open_command = {"xdg-open"};
  // The command that starts a program with administrator rights; the program
  // and its parameters are appended.
  std::vector<std::string> elevate_command = {"pkexec"};
  // The command that starts a program as another user; "--reuid=", "--regid="
  // with the numbers, "--init-groups", "--" and the program are appended.
  std::vector<std::string> switch_user_command = {"setpriv"};
};

void registerProcessMethods(MethodTable& table, ProcessDeps deps);

// The show-window value of a show-state name; 0 (hidden) for any other text.
int ShowStateFromName(std::u16string_view name);

// Finds running processes by executable name over /proc: the part of the
// executable's path after the last "/" (the command's first word when the
// executable cannot be read), compared without regard to ASCII letter case.
// Processes are visited in ascending pid order.
class ProcessFinder {
 public:
  explicit ProcessFinder(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  // The first matching process, or nothing.
  std::optional<pid_t> find(std::string_view executable_name) const;
  // The executable name of one process as find() compares it; "" when gone.
  std::string executableName(pid_t pid) const;

 private:
  std::string proc_root_;
};

}  // namespace veltrisko::bridge
