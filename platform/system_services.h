#pragma once

// The machine's service manager, as far as the program keeps a system
// service of its own: unit files read again, a unit made to start at every
// boot or not, started again or stopped.

#include <memory>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

class SystemServices {
 public:
  virtual ~SystemServices() = default;

  // Reads every unit file again (after one was written or removed).
  virtual Status reload() = 0;
  // Makes the unit start at every boot (its [Install] section), or no longer.
  virtual Status enable(std::string_view unit) = 0;
  virtual Status disable(std::string_view unit) = 0;
  // Starts the unit, stopping it first when it runs. Does not wait for it.
  virtual Status restart(std::string_view unit) = 0;
  // Stops the unit. kNotFound when the manager knows no such unit.
  virtual Status stop(std::string_view unit) = 0;
};

// systemd, through its D-Bus interface on the system bus. Each call connects
// anew; kUnavailable when there is no system bus or no systemd on it, and
// kPermissionDenied when the caller may not manage units.
std::unique_ptr<SystemServices> systemdServices();

}  // namespace veltrisko

namespace veltrisko {

// Tells the service manager that the calling service has started (a unit of
// Type=notify); nothing when the process was not started by it.
void notifyServiceReady();

}  // namespace veltrisko
