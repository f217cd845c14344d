#pragma once

// Top-level windows of the X display by WM_CLASS (my_closeWindow).

#include <chrono>
#include <optional>
#include <string>

namespace veltrisko {

// Finds a top-level window whose WM_CLASS name or class equals `wm_class`,
// asks it politely to close (WM_DELETE_WINDOW), waits `wait` and looks again.
// true when one was found and none is left; false when none was found or one
// is still there; nothing when the display cannot tell (no X display).
std::optional<bool> closeTopLevelByClass(const std::string& display_name,
                                         const std::string& wm_class,
                                         std::chrono::milliseconds wait);

}  // namespace veltrisko
