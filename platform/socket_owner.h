#pragma once

// Which process owns a TCP connection: the socket with a given pair of ends,
// and the process holding a descriptor of it.

#include <cstdint>
#include <optional>
#include <string>

namespace veltrisko {

// Where findSocket learns which socket has a given pair of ends.
enum class SocketTable {
  // One query to the kernel's socket diagnostics over netlink; the
  // /proc/net/tcp files when netlink does not answer.
  kKernelQuery,
  // The /proc/net/tcp and tcp6 files only (every TCP socket of the machine).
  kProcNetFiles,
};

// An open TCP socket: the inode its descriptors name ("socket:[inode]") and
// the user it was opened as.
struct SocketIdentity {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

// Finds the open TCP socket whose local end is `local_address`:`local_port`
// and whose remote end is `remote_address`:`remote_port` (numeric IPv4 or IPv6
// text; IPv4 also finds an IPv6 socket bound to the IPv4-mapped address).
// nullopt when there is none, or when it has no inode any more (closed, in
// TIME_WAIT). Blocking. Called on: any thread.
std::optional<SocketIdentity> findSocket(const std::string& local_address, uint16_t local_port,
                                         const std::string& remote_address, uint16_t remote_port,
                                         SocketTable table = SocketTable::kKernelQuery);

// A process holding a descriptor of a socket, and that descriptor's number.
struct SocketHolder {
  uint32_t pid = 0;
  int fd = -1;
};

// Finds the process that holds that socket: findSocket, then a look for a
// descriptor naming its inode: first where earlier lookups met that socket
// and the descriptors that noteSocketClosing named (one readlink each), then
// through /proc/<pid>/fd of the processes that held the last sockets, then
// of those running as the socket's user, then of the rest. The first holder
// found answers (a socket shared across a fork has several). Blocking;
// nullopt when not found (another user's process may be unreadable).
// Called on: any thread.
std::optional<SocketHolder> findSocketHolder(const std::string& local_address, uint16_t local_port,
                                             const std::string& remote_address,
                                             uint16_t remote_port,
                                             SocketTable table = SocketTable::kKernelQuery);

// For a connection whose source port was changed on its way (the connection
// tracker gives a redirected connection another port when the one it came
// from is still remembered for an earlier connection to the same listener):
// the process that holds every open TCP socket from `local_address` (any
// port) to `remote_address`:`remote_port`, when they all have the same one;
// the calling process's own sockets (its server connections) do not count.
// nullopt when there is none, or when two processes hold such sockets (the
// connection cannot be told apart). One dump of the kernel's socket
// diagnostics (the /proc/net/tcp files when it does not answer), at most 64
// sockets; the dump's cost grows with every TCP socket of the machine, so it
// is the last resort. Blocking. Called on: any thread.
std::optional<SocketHolder> findSoleHolderOfSocketsTo(const std::string& local_address,
                                                      const std::string& remote_address,
                                                      uint16_t remote_port);

// The process id of findSocketHolder; 0 when not found.
uint32_t findSocketOwner(const std::string& local_address, uint16_t local_port,
                         const std::string& remote_address, uint16_t remote_port,
                         SocketTable table = SocketTable::kKernelQuery);

// Tells the lookup that `holder`'s descriptor is about to be closed (its
// connection ends). A process's next socket most often gets its lowest free
// descriptor number, so the next lookups try such descriptors before reading
// whole descriptor folders. A hint is only ever a place to look first: the
// descriptor must still name the socket looked for. Called on: any thread.
void noteSocketClosing(const SocketHolder& holder);

}  // namespace veltrisko
