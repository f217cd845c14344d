#pragma once

// The process entry of the desktop program: start-up, single instance and
// command-line hand-over, the main window and its loop, ordered shutdown.

#include <functional>

#include "app/bridge_families.h"
#include "app/filter_seam.h"
#include "bridge/bridge_types.h"

namespace veltrisko {

struct AppSeams {
  // Starts the filter thread; returns its thread id.
  StartFilterThread start_filter_thread = startEngineFilterThread;
  // "installDriver" (true) and "uninstallDriver" (false) on the first
  // instance's command line, and the page's installDriver; blocking.
  std::function<void(bool install)> driver_service = installEngineDriverService;
  // Lets the method families fill the bridge table once the main window
  // exists.
  std::function<void(bridge::MethodTable&, MainWindow&)> register_families = registerBridgeFamilies;
};

// Runs the program; returns the process exit code (0 on every path).
int runVeltrisko(int argc, char** argv, const AppSeams& seams);

}  // namespace veltrisko
