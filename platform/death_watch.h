#pragma once

// Work that must happen when the program ends, however it ends (SIGKILL and
// crashes included): a small copy of the process waits for the original to
// end and then does it.

#include <functional>
#include <vector>

#include "base/status.h"

namespace veltrisko {

// Starts the copy (fork) that waits for this process to end and then runs
// `on_end` and exits. The copy keeps no descriptor but the standard ones (on
// /dev/null), ignores SIGINT, SIGTERM and SIGHUP (it ends right after the
// original anyway) and does nothing else until then. kInternal when this
// process already runs more than one thread: call it before starting any.
Status runWhenThisProcessEnds(std::function<void()> on_end);

}  // namespace veltrisko
