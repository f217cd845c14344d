#pragma once

// Work that must happen when the program ends, however it ends (SIGKILL and
// crashes included): a helper program waits for the end of its standard
// input, which only this process holds open, and then does it.

#include <string>
#include <vector>

#include "base/status.h"

namespace veltrisko {

// Starts argv[0] (an absolute path) with its standard input on a pipe whose
// other end this process keeps open, unseen by programs it starts, until it
// ends: the helper reads end-of-file then. The helper runs in a session of
// its own (a terminal's Ctrl+C does not reach it), with standard output and
// error on /dev/null. Called on: any thread.
Status startDeathWatch(const std::vector<std::string>& argv);

}  // namespace veltrisko
