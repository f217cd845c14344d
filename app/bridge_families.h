#pragma once

// The method families of window.external as the running program wires them:
// files, settings, ZIP archives, the database, the filter, downloads,
// processes and identity, each with the program's real dependencies.
//
// Called on: UI thread, while the main window is being built.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_types.h"
#include "bridge/file_methods.h"

namespace veltrisko {

class MainWindow;

// Fills `table` with every family for the page of `window`.
void registerBridgeFamilies(bridge::MethodTable& table, MainWindow& window);

// The SID whose hive the page's current-user settings reach: the console
// user's, or `running_user_sid` when nobody is at the console.
std::string settingsUserSid(const std::function<std::string()>& console_user_sid,
                            const std::function<std::string()>& running_user_sid);

// The path a confirmed save dialog answers: `chosen` with ".<extension>"
// added when its file name has no extension of its own. An extension given
// with a leading dot or an empty one is taken as written.
std::string withDefaultExtension(std::string chosen, std::string_view default_extension);

// Shows the modal save-file dialog over the active window of the program and
// answers the chosen full path, or nothing on cancel.
std::optional<std::u16string> runSaveFileDialog(const bridge::FileDialogRequest& request);

}  // namespace veltrisko
