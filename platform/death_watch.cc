#include "platform/death_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace veltrisko {
namespace {

// A fork of a process with several threads would copy locks other threads
// hold: the copy could hang on its first allocation.
bool singleThreaded() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  int count = 0;
  while (dirent* e = readdir(tasks))
    if (e->d_name[0] != '.') ++count;
  closedir(tasks);
  return count == 1;
}

}  // namespace

Status runWhenThisProcessEnds(std::function<void()> on_end) {
  if (!singleThreaded()) return Status::internal("the process already runs threads");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::ioError("pipe: " + errnoText(errno));
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Status::ioError("fork: " + errnoText(errno));
  }
  if (pid > 0) {
    // The write end stays open here until this process ends; the copy sees
    // the end of the pipe then.
    close(fds[0]);
    return Status::ok();
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  // Every other descriptor goes (a lock file held by the original must not
  // be held by its copy), the pipe's read end last.
  if (fds[0] > 3) close_range(3, static_cast<unsigned>(fds[0]) - 1, 0);
  close_range(static_cast<unsigned>(fds[0]) + 1, ~0U, 0);
  char byte;
  while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  on_end();
  _exit(0);
}

}  // namespace veltrisko
