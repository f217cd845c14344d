#pragma once

#include <cstddef>

#include "base/status.h"

namespace veltrisko {

// The process's soft limit on open descriptors (RLIMIT_NOFILE).
size_t openFileLimit();

// Raises the soft limit on open descriptors to the hard one, so that a
// program holding many connections is limited by what the system allows it
// rather than by the shell's default. Returns the soft limit now in force.
Result<size_t> raiseOpenFileLimit();

}  // namespace veltrisko
