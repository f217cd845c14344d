/*
 * Reads and raises the process's RLIMIT_NOFILE soft limit through getrlimit and setrlimit,
 * reporting limits as size_t values where an unlimited or oversized limit becomes the largest
 * size_t.
 */
#include "platform/resource_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/paths.h"

namespace veltrisko {
namespace {

size_t asSize(rlim_t value) {
  // RLIM_INFINITY and any value wider than size_t both map to SIZE_MAX, so callers compare without
  // overflow.
  if (value == RLIM_INFINITY || value > std::numeric_limits<size_t>::max())
    return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(value);
}

}  // namespace

size_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return asSize(limit.rlim_cur);
}

Result<size_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Status::ioError("cannot read the descriptor limit: " + errnoText(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return Status::ioError("cannot raise the descriptor limit: " + errnoText(errno));
    limit = raised;
  }
  return asSize(limit.rlim_cur);
}

}  // namespace veltrisko
