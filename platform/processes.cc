#include "platform/processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"

namespace veltrisko {
namespace {

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The process's state letter from /proc/<pid>/stat ('R', 'S', 'Z', ...);
// 0 when it is gone.
char processState(pid_t pid) {
  Result<std::string> stat = readFile(procPath(pid, "stat"), 4096);
  if (!stat) return 0;
  // "pid (command) S ...": the command may hold blanks and parentheses.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return 0;
  return (*stat)[close + 2];
}

bool hasEnded(char state) { return state == 0 || state == 'Z' || state == 'X'; }

// Waits, up to `wait`, for a process without a descriptor of its own to end.
Status pollUntilEnded(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!hasEnded(processState(pid))) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Status::timeout("process " + std::to_string(pid) + " still runs");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Status::ok();
}

}  // namespace

std::optional<std::string> processImagePath(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string link = procPath(static_cast<pid_t>(pid), "exe");
  std::string buf(4096, '\0');
  ssize_t len = readlink(link.c_str(), buf.data(), buf.size());
  if (len <= 0 || size_t(len) >= buf.size()) return std::nullopt;
  buf.resize(size_t(len));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) {
    // Unless a file of exactly that name is the running image.
    struct stat named {
    }, running{};
    bool same = stat(buf.c_str(), &named) == 0 && stat(link.c_str(), &running) == 0 &&
                named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!same) buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

std::vector<pid_t> ProcFsProcessTable::list() {
  struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, DirClose> dir(opendir("/proc"));
  if (!dir) return pids;
  while (dirent* e = readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*e->d_name && *end == '\0' && pid > 0) pids.push_back(pid_t(pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string ProcFsProcessTable::imageName(pid_t pid) {
  if (std::optional<std::string> image = processImagePath(static_cast<uint32_t>(pid)))
    return baseName(*image);
  // Another user's process: its command line is readable when its executable
  // is not. Kernel threads and zombies have neither.
  Result<std::string> cmdline = readFile(procPath(pid, "cmdline"), uint64_t{8} << 20);
  return cmdline ? baseName(std::string_view(cmdline->c_str())) : std::string();
}

bool ProcFsProcessTable::isRunning(pid_t pid) { return pid > 0 && !hasEnded(processState(pid)); }

Status ProcFsProcessTable::kill(pid_t pid, std::chrono::milliseconds wait) {
  const std::string what = "process " + std::to_string(pid);
  if (pid <= 0) return Status::invalidArgument(what + ": not a process id");
  // A descriptor of the process itself: the signal cannot reach another
  // process that took over the id, and the descriptor tells when it ends.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return Status::notFound(what + ": not running");
    if (errno != ENOSYS) return statusFromErrno(what, errno);
    if (!isRunning(pid)) return Status::notFound(what + ": not running");
    if (::kill(pid, SIGKILL) != 0)
      return errno == ESRCH ? Status::notFound(what) : statusFromErrno(what, errno);
    return pollUntilEnded(pid, wait);
  }
  auto done = [fd](Status s) {
    ::close(fd);
    return s;
  };
  if (!isRunning(pid)) return done(Status::notFound(what + ": not running"));
  if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0)
    return done(errno == ESRCH ? Status::notFound(what) : statusFromErrno(what, errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return done(Status::ok());
    if (rc == 0) return done(Status::timeout(what + ": still runs"));
    if (errno != EINTR) return done(statusFromErrno(what, errno));
  }
}

}  // namespace veltrisko
