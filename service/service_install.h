#pragma once

// Installing and removing the "veltrisk" system service (run as root, by the
// service program's "install" and "remove" commands).
//
// Installed, the service is a systemd unit in the administrator's unit
// folder, started at every boot, whose process holds the redirect rules
// while the filter listens. Installing again writes the unit anew and
// restarts it. Removing stops it (the rules go with it), takes it out of the
// boot and deletes the unit file; the program's own files stay.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/system_services.h"

namespace veltrisko::service {

// The administrator's unit folder and the unit's file name.
inline constexpr std::string_view kUnitFolder = "/etc/systemd/system";
inline constexpr std::string_view kUnitFileName = "veltrisk.service";

// The unit text for the service program at `program` (an absolute path) and
// the filter's transparent `port`.
std::string renderUnit(std::string_view program, uint16_t port);

// Writes the unit into `unit_folder` (replacing an earlier one atomically),
// has the manager read it, enables it and restarts it. When the manager
// cannot read or enable it, the unit file is put back as it was; a unit that
// does not start stays installed. Returns the first failure.
Status installService(std::string_view program, uint16_t port, const std::string& unit_folder,
                      SystemServices& services);

// Stops and disables the unit and deletes its file. Ok when it is not
// installed. Every step is tried; the first failure is returned.
Status removeService(const std::string& unit_folder, SystemServices& services);

}  // namespace veltrisko::service
