#pragma once

// The process environment: its variables, and environment-style "%NAME%"
// expansion, as paths from the page are written.

#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace veltrisko {

// The value of the environment variable `name` in this process; nothing when
// it is unset.
std::optional<std::string> environmentVariable(const std::string& name);

// Replaces each %NAME% by the value of the environment variable NAME. A
// %NAME% that has no value (an unset or empty name) stays as written, percent
// signs included, and the scan goes on after its closing percent sign; a last
// lone "%" stays too.
//
// Four names of the page's original platform name folders; when the
// environment does not set them they stand for the folders of `folders` (the
// user the path is for), compared without regard to ASCII letter case as that
// platform compares them:
//   %APPDATA% -> config_home     %LOCALAPPDATA% -> data_home
//   %USERPROFILE% -> home        %TEMP% -> temp
std::string expandEnvironmentStrings(std::string_view text, const UserFolders& folders);

// The same with the running user's folders (currentUserFolders()).
std::string expandEnvironmentStrings(std::string_view text);

}  // namespace veltrisko
