#include "app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "platform/paths.h"

namespace veltrisko {
namespace {

void putLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t getLe(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

constexpr size_t kHeaderBytes = 8 + 8 + 4;

Result<sockaddr_un> socketAddress(const std::string& runtime_dir,
                                  std::string_view name = kSocketName) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = runtime_dir + "/" + std::string(name);
  if (path.size() >= sizeof(addr.sun_path))
    return Status::invalidArgument("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until `fd` is readable/writable or `deadline` passes.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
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

Status readExactly(int fd, char* buf, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (!waitFd(fd, POLLIN, deadline)) return Status::timeout("no data from peer");
    ssize_t n = read(fd, buf + got, size - got);
    if (n == 0) return Status::ioError("peer closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Status::ioError(errnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Status::ok();
}

Status writeAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::ioError(errnoText(errno));
    }
    sent += static_cast<size_t>(n);
  }
  return Status::ok();
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

}  // namespace

std::string encodeCopyDataFrame(uint64_t kind, std::u16string_view text) {
  std::string out;
  out.reserve(kHeaderBytes + 2 * text.size() + 2);
  putLe(out, kind, 8);
  putLe(out, text.size(), 8);
  putLe(out, 2 * text.size() + 2, 4);
  for (char16_t c : text) putLe(out, c, 2);
  putLe(out, 0, 2);
  return out;
}

Result<CopyDataFrame> decodeCopyDataFrame(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return Status::corrupt("short frame");
  CopyDataFrame f;
  f.wparam = getLe(bytes, 0, 8);
  f.dw_data = getLe(bytes, 8, 8);
  f.cb_data = static_cast<uint32_t>(getLe(bytes, 16, 4));
  if (f.cb_data < 2 || f.cb_data % 2 != 0 || bytes.size() != kHeaderBytes + f.cb_data)
    return Status::corrupt("frame size does not match cbData");
  const size_t units = f.cb_data / 2;
  if (getLe(bytes, kHeaderBytes + 2 * (units - 1), 2) != 0)
    return Status::corrupt("text without terminator");
  // The receiver reads the text up to its first zero, as a zero-terminated
  // string; dwData is not read.
  for (size_t i = 0; i + 1 < units; ++i) {
    char16_t c = static_cast<char16_t>(getLe(bytes, kHeaderBytes + 2 * i, 2));
    if (c == 0) break;
    f.text.push_back(c);
  }
  return f;
}

std::u16string truncateCommandLine(std::u16string_view text) {
  return truncateUtf16(text, kCommandLineUnits);
}

Result<std::optional<int>> acquireInstanceLock(const std::string& runtime_dir) {
  std::string path = runtime_dir + "/" + kLockFileName;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Status::ioError(path + ": " + errnoText(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::optional<int>();
    return Status::ioError(path + ": " + errnoText(err));
  }
  return std::optional<int>(fd);
}

Result<int> listenInstanceSocket(const std::string& runtime_dir) {
  Result<sockaddr_un> addr = socketAddress(runtime_dir);
  if (!addr) return addr.status();
  // The socket is made under a name of its own, closed to others, and only
  // then put in place: nobody can connect while its mode is still the
  // default, and the process-wide umask (which other threads' new files
  // depend on) is never touched.
  Result<sockaddr_un> temp =
      socketAddress(runtime_dir, std::string(kSocketName) + "." + std::to_string(getpid()));
  if (!temp) return temp.status();

  // Non-blocking: the window accepts what waits and never more.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Status::ioError(errnoText(errno));
  unlink(temp->sun_path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*temp), sizeof(sockaddr_un)) != 0 ||
      chmod(temp->sun_path, 0600) != 0 || listen(fd, 16) != 0 ||
      rename(temp->sun_path, addr->sun_path) != 0) {  // replaces one left by a dead instance
    Status s = Status::ioError(std::string(addr->sun_path) + ": " + errnoText(errno));
    unlink(temp->sun_path);
    close(fd);
    return s;
  }
  return fd;
}

CopyDataFrameReader::State CopyDataFrameReader::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) {
    if (!bytes.empty()) state_ = State::kBad;
    return state_;
  }
  bytes_.append(bytes);
  if (bytes_.size() < kHeaderBytes) return state_;
  const uint64_t cb = getLe(bytes_, 16, 4);
  if (cb > kMaxFrameBytes) return state_ = State::kBad;
  if (bytes_.size() < kHeaderBytes + cb) return state_;
  Result<CopyDataFrame> f = decodeCopyDataFrame(bytes_);
  if (!f) return state_ = State::kBad;
  frame_ = std::move(*f);
  bytes_.clear();
  return state_ = State::kDone;
}

Result<int> acceptHandOverClient(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return Status::ioError(errnoText(errno));
  if (!peerIsSameUser(fd)) {
    close(fd);
    return Status::permissionDenied("peer is another user");
  }
  return fd;
}

CopyDataFrameReader::State readAvailable(int fd, CopyDataFrameReader& reader) {
  char buf[16384];
  // Bounded: a peer cannot keep the window here longer than one frame takes.
  for (size_t round = 0; round < kMaxFrameBytes / sizeof buf + 2; ++round) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (reader.feed(std::string_view(buf, static_cast<size_t>(n))) != CopyDataFrameReader::State::kNeedMore)
        return reader.state();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return reader.state();
    return CopyDataFrameReader::State::kBad;  // closed early, or failed
  }
  return reader.state();
}

void answerHandOverClient(int fd) {
  const char answer = 0;
  (void)!send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Status sendToRunningInstance(const std::string& runtime_dir, uint64_t kind,
                             std::u16string_view text, std::chrono::milliseconds timeout) {
  Result<sockaddr_un> addr = socketAddress(runtime_dir);
  if (!addr) return addr.status();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::ioError(errnoText(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    close(fd);
    return Status::notFound("no running window");
  }
  // The listener must be our own user's program too.
  if (!peerIsSameUser(fd)) {
    close(fd);
    return Status::notFound("the socket belongs to another user");
  }
  Status s = writeAll(fd, encodeCopyDataFrame(kind, text));
  char answer = 0;
  if (s) s = readExactly(fd, &answer, 1, std::chrono::steady_clock::now() + timeout);
  close(fd);
  return s;
}

}  // namespace veltrisko
