/*
 * Unix domain stream sockets limited to peers of the same user, with an exclusive file lock and
 * helpers for moving bytes. listenLocalSocket publishes a listening socket, acceptSameUserPeer
 * admits clients and connectSameUserSocket reaches it. sendAll, sendWithoutWaiting, receiveExactly
 * (bounded by a deadline through waitFd) and receiveWaiting move the bytes. Failures come back as
 * Status values.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace veltrisko {
namespace {

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes, so a path as
  // long as sun_path is rejected.
  if (path.size() >= sizeof(addr.sun_path))
    return Status::invalidArgument("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Compared with the real user id; failing to read the peer's credentials counts as another user.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Waits until `fd` has `events` or `deadline` passes.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The time left is recomputed each round, so interrupted polls do not stretch the deadline.
  // Truncating to whole milliseconds means that less than 1 ms left counts as expired.
  for (int round = 0; round < 1000; ++round) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

Result<std::optional<int>> lockFileExclusively(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Status::ioError(path + ": " + errnoText(errno));
  // Nonblocking, so a lock held elsewhere gives EWOULDBLOCK, which is reported as an empty
  // optional rather than an error. The lock lasts while the returned descriptor stays open.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::optional<int>();
    return Status::ioError(path + ": " + errnoText(err));
  }
  return std::optional<int>(fd);
}

Result<int> listenLocalSocket(const std::string& path) {
  Result<sockaddr_un> addr = socketAddress(path);
  if (!addr) return addr.status();
  // For path /x/app.sock and process 4242, the socket is first built at /x/app.sock.4242.
  Result<sockaddr_un> temp = socketAddress(path + "." + std::to_string(getpid()));
  if (!temp) return temp.status();

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Status::ioError(errnoText(errno));
  unlink(temp->sun_path);
  // Mode 0600 and the listening state are set before the rename moves the socket to path. A client
  // that finds path therefore never meets a socket that is not yet listening or is open to others,
  // and the rename replaces any earlier socket there.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*temp), sizeof(sockaddr_un)) != 0 ||
      chmod(temp->sun_path, 0600) != 0 || listen(fd, 16) != 0 ||
      rename(temp->sun_path, addr->sun_path) != 0) {
    Status s = Status::ioError(path + ": " + errnoText(errno));
    unlink(temp->sun_path);
    close(fd);
    return s;
  }
  return fd;
}

Result<int> acceptSameUserPeer(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return Status::ioError(errnoText(errno));
  if (!peerIsSameUser(fd)) {
    close(fd);
    return Status::permissionDenied("peer is another user");
  }
  return fd;
}

Result<int> connectSameUserSocket(const std::string& path) {
  Result<sockaddr_un> addr = socketAddress(path);
  if (!addr) return addr.status();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::ioError(errnoText(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    close(fd);
    // Any connect failure, not only a missing socket, is reported as notFound.
    return Status::notFound(path + ": nothing listens");
  }
  if (!peerIsSameUser(fd)) {
    close(fd);
    return Status::notFound(path + ": the socket belongs to another user");
  }
  return fd;
}

Status sendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; a short send
    // resumes where it stopped.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::ioError(errnoText(errno));
    }
    sent += static_cast<size_t>(n);
  }
  return Status::ok();
}

void sendWithoutWaiting(int fd, std::string_view bytes) {
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Status receiveExactly(int fd, char* buffer, size_t size,
                      std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    // Every chunk shares the one deadline, so the whole read is bounded, not each piece.
    if (!waitFd(fd, POLLIN, deadline)) return Status::timeout("no data from peer");
    ssize_t n = read(fd, buffer + got, size - got);
    if (n == 0) return Status::ioError("peer closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Status::ioError(errnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Status::ok();
}

Result<std::string> receiveWaiting(int fd, size_t max) {
  std::string bytes(max, '\0');
  while (true) {
    ssize_t n = read(fd, bytes.data(), max);
    if (n > 0) {
      bytes.resize(static_cast<size_t>(n));
      return bytes;
    }
    if (n == 0) return Status::unavailable("peer closed the connection");
    if (errno == EINTR) continue;
    // An empty string means nothing is waiting yet on a nonblocking descriptor, unlike a closed
    // peer, which is reported as unavailable.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string();
    return Status::ioError(errnoText(errno));
  }
}

void closeDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace veltrisko
