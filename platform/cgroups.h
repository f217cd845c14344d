#pragma once

// Control groups of the unified (version 2) hierarchy: where it is mounted
// and the path of a group known by its id.

#include <cstdint>
#include <string>

#include "base/status.h"

namespace veltrisko {

// Where the packet filter looks for control groups named in its rules.
inline constexpr const char* kUnifiedCgroupRoot = "/sys/fs/cgroup";

// The mount point of the unified hierarchy for this process (from
// /proc/self/mountinfo); kNotFound when it is not mounted.
Result<std::string> unifiedCgroupMount();

// Makes the unified hierarchy visible at kUnifiedCgroupRoot for this process
// and the programs it starts. On a machine that mounts it elsewhere (the
// older hybrid layout), the process moves into a mount namespace of its own
// (mounts no longer shared with the rest of the system) and mounts it there.
// Needs root. Call before starting threads.
Status ensureUnifiedCgroupRoot();

// The path of the control group with `id` relative to the root of the
// unified hierarchy mounted at `root` ("" for the root group itself,
// "user.slice/user-1000.slice/..." otherwise), found by walking the
// hierarchy; kNotFound when no group has that id.
Result<std::string> cgroupPathById(uint64_t id, const std::string& root = kUnifiedCgroupRoot);

}  // namespace veltrisko
