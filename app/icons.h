#pragma once

// The program's pictures: the start icon "veltrisko" (window, About dialog,
// tray at start) and the tray states "veltrisko-on", "veltrisko-warning",
// "veltrisko-off". Installed into the hicolor theme; the same SVG files are
// compiled into the program, so a build runs without installation.
//
// Called on: UI thread.

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace veltrisko {

inline constexpr char kIconStart[] = "veltrisko";
inline constexpr char kIconOn[] = "veltrisko-on";
inline constexpr char kIconWarning[] = "veltrisko-warning";
inline constexpr char kIconOff[] = "veltrisko-off";

// Makes the compiled-in icons part of the default icon theme (after
// gtk_init; once per process).
void registerProgramIcons();

// The named icon drawn at `size` × `size` pixels from the compiled-in
// source; null when there is no such icon. The caller owns the reference.
GdkPixbuf* renderProgramIcon(const char* name, int size);

}  // namespace veltrisko
