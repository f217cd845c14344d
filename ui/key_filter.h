#pragma once

// The host's key filter: keys that the web view must never act on (reload,
// print, history navigation, help...). Consulted by the main window's
// key-press handler before the view sees the key.
//
// Backspace is not decided here: it depends on the focused element, which
// only the page knows, so the page script of the host decides it.

#include <cstdint>

namespace veltrisko::ui {

// true when the key press is consumed by the host. `keyval` is a GDK key
// value, `state` the GDK modifier mask at the time of the press.
bool hostConsumesKey(uint32_t keyval, uint32_t state);

}  // namespace veltrisko::ui
