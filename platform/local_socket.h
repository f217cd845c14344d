#pragma once

// Per-user local stream sockets (Unix-domain) and lock files: what the
// single instance and its command-line hand-over stand on. Descriptors are
// plain ints, owned by the caller, who closes them with closeDescriptor().
//
// Called on: any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

// Takes an exclusive lock on the file at `path` (created with mode 0600 when
// missing). The lock is held while the returned descriptor stays open, and a
// process that dies releases it. Nothing (no error) when another process
// holds it.
Result<std::optional<int>> lockFileExclusively(const std::string& path);

// A non-blocking listening socket at `path`, mode 0600 from the start: it is
// made under a name of its own beside `path` and then renamed over `path`
// (replacing a socket a dead listener left there), so nobody can connect
// while its mode is still the default, and the process-wide umask is never
// touched.
Result<int> listenLocalSocket(const std::string& path);

// Accepts one waiting connection without blocking; the new descriptor is
// non-blocking. A peer that runs as another user is refused (its connection
// closed): kPermissionDenied. kIoError when nothing waits.
Result<int> acceptSameUserPeer(int listen_fd);

// A blocking connection to the socket at `path`. kNotFound when nothing
// listens there, or when the listener runs as another user.
Result<int> connectSameUserSocket(const std::string& path);

// Sends all of `bytes` (a peer that is gone gives kIoError, never SIGPIPE).
Status sendAll(int fd, std::string_view bytes);

// Sends `bytes` only as far as the socket takes them at once; a peer that is
// gone, or a full socket, is ignored.
void sendWithoutWaiting(int fd, std::string_view bytes);

// Receives exactly `size` bytes into `buffer`, waiting at most until
// `deadline`: kTimeout then; kIoError when the peer closes first.
Status receiveExactly(int fd, char* buffer, size_t size,
                      std::chrono::steady_clock::time_point deadline);

// What the non-blocking `fd` holds now, up to `max` bytes: "" when nothing
// waits; kUnavailable when the peer has closed and nothing is left; kIoError
// when reading fails.
Result<std::string> receiveWaiting(int fd, size_t max);

void closeDescriptor(int fd);

}  // namespace veltrisko
