#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veltrisko {

// Finds, through /proc, the process that owns the TCP socket whose local end
// is `local_address`:`local_port` and whose remote end is
// `remote_address`:`remote_port` (numeric IPv4 or IPv6 text). Asks the
// kernel's socket diagnostics for the socket's inode (falling back to
// /proc/net/tcp and tcp6), then looks through /proc/<pid>/fd for a descriptor
// naming it, the processes found last first. Blocking; 0 when not found
// (another user's process may be unreadable).
uint32_t findSocketOwner(const std::string& local_address, uint16_t local_port,
                         const std::string& remote_address, uint16_t remote_port);

// Executable path of process `pid` (readlink of /proc/<pid>/exe).
std::optional<std::string> processImagePath(uint32_t pid);

}  // namespace veltrisko
