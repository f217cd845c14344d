#pragma once

// The install-or-remove operation of the "veltrisk" service as the desktop
// program starts it ("installDriver" / "uninstallDriver" on its command line,
// the page's installDriver): the service program beside the executable does
// the work as root, through pkexec (which asks for an administrator's
// password) unless the program already runs as root.
//
// Every failure is silent: no service program, no rights, a refused
// password, no service manager all leave the machine as it was, and the
// caller learns nothing. Without the service the filter is reached through
// the desktop's proxy settings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/run_program.h"

namespace veltrisko::service {

// The service program's file name, beside the desktop program.
inline constexpr const char* kServiceProgramName = "veltrisko-service";

struct DriverServiceOptions {
  // The service program; empty: kServiceProgramName in the executable's
  // folder.
  std::string program;
  // The filter's transparent port, written into the unit.
  uint16_t port = 0;
  // Whether this process runs as root; nothing: asks the system.
  std::optional<bool> as_root;
  // Runs a command to its end. Default: runProgram, allowing ten minutes for
  // the password prompt.
  std::function<Result<ProgramExit>(const std::vector<std::string>& argv)> run;
};

// The command that installs (true) or removes (false) the service.
std::vector<std::string> driverServiceCommand(bool install, const DriverServiceOptions& options);

// Installs or removes the service and waits for the outcome. The result
// exists for tests; callers ignore it. Called on: any thread (blocks while
// the password is asked for).
Status installDriverService(bool install, const DriverServiceOptions& options);

}  // namespace veltrisko::service
