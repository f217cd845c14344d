#pragma once

// The user's named folders as the desktop keeps them.

#include <string>

namespace veltrisko {

// The user's desktop folder: XDG_DESKTOP_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." or an absolute path, in
// double quotes, shell escapes undone), else $HOME/Desktop. Read from the
// file each time; no program is run.
std::string userDesktopFolder();

}  // namespace veltrisko
