#pragma once

// Facts that identify this machine: what the machine number is made of.

#include <string>

namespace veltrisko {

// The UUID of the file system mounted at "/": the name in `by_uuid_dir`
// whose device is the root mount's device of `mountinfo_path`; "" when none
// (for example a root on a file system without a UUID).
std::string rootFileSystemUuid(const std::string& mountinfo_path = "/proc/self/mountinfo",
                               const std::string& by_uuid_dir = "/dev/disk/by-uuid");

// The processor identification from `cpuinfo_path`: for each physical package
// the stable identification fields of its first processor entry (vendor,
// family, model, stepping; on other architectures implementer, architecture,
// variant, part, revision), values joined by "-", packages joined by ";".
// "" when the file has none of these fields.
std::string processorIdentification(const std::string& cpuinfo_path = "/proc/cpuinfo");

}  // namespace veltrisko
