#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

// The login autostart entry of the program:
// <xdgConfigHome()>/autostart/veltrisko.desktop.
std::string autostartEntryPath();

// Writes the entry so the desktop session runs `command_line` at login. The
// command line follows the quoting rules of a desktop entry's Exec key
// (arguments with blanks between double quotes); it is stored as given, with
// only the characters escaped that the entry's file format reserves.
Status writeAutostartEntry(std::string_view command_line);

// Removes the entry; ok when there is none.
Status removeAutostartEntry();

}  // namespace veltrisko
