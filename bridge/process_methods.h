#pragma once

// The process and session methods of window.external:
//   my_run            (verb, file, parameters, directory, show state) -> "true" / "false"
//   my_runAndWait     (same) -> answered after the started process has ended
//   my_runAsUser      (file, parameters, directory, verb, show state) -> "true" / "false"
//   my_isProcessExist (executable name) -> "true" / "false"
//   my_killProcess    (executable name) -> "true" / "false"
//   my_getActiveSid   -> the console user's SID text, or ""
//   my_isAdmin        -> "true" when the effective user is root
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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_types.h"
#include "platform/processes.h"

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
  // The processes my_isProcessExist and my_killProcess look at. Default:
  // ProcFsProcessTable.
  std::shared_ptr<ProcessTable> processes;
  // How long my_killProcess waits for the ended process to be gone.
  std::chrono::milliseconds kill_wait{2000};
};

void registerProcessMethods(MethodTable& table, ProcessDeps deps);

// The show-window value of a show-state name; 0 (hidden) for any other text.
int ShowStateFromName(std::u16string_view name);

// Finds running processes by executable name (ProcessTable::imageName),
// compared without regard to ASCII letter case. Processes are visited in
// ascending pid order; one that has ended (a zombie) is never found.
class ProcessFinder {
 public:
  explicit ProcessFinder(ProcessTable& table) : table_(table) {}
  // The first matching process, or nothing.
  std::optional<pid_t> find(std::string_view executable_name) const;

 private:
  ProcessTable& table_;
};

}  // namespace veltrisko::bridge
