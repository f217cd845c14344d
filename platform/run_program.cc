#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/paths.h"

extern char** environ;

namespace veltrisko {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Starts a program with default signal handling and an empty signal mask,
// whatever this process set for its own threads (the filter program blocks
// SIGTERM to wait for it); `actions` arrange its descriptors. The error
// number of a failed start, or 0.
int spawn(pid_t* pid, const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
          short extra_flags) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
  int rc = posix_spawnp(pid, args[0], actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

Result<ProgramExit> runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) return Status::invalidArgument("no program to run");
  int pipe_fds[2] = {-1, -1};
  if (options.capture_output && pipe2(pipe_fds, O_CLOEXEC) != 0)
    return Status::ioError("pipe: " + errnoText(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = spawn(&pid, argv, &actions, 0);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) return Status::notFound(argv[0] + ": " + errnoText(rc));

  // The process descriptor tells when the program ends (Linux 5.3 and later;
  // without it the wait below has no time limit).
  Fd process(pidfdOpen(pid));
  ProgramExit result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool exited = process.get() < 0;
  auto take = [&](const char* buf, ssize_t n) {
    size_t room = options.output_limit - std::min(options.output_limit, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  };
  // Without a process descriptor: the output to its end, then the wait.
  while (exited && read_end.get() >= 0) {
    char buf[4096];
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n > 0) take(buf, n);
    if (n == 0 || (n < 0 && errno != EINTR)) read_end.reset();
  }
  // Each round waits for output or the end, never past the deadline. Once
  // the program has ended, what it wrote is in the pipe: the rest is read
  // without waiting (a child it left behind may hold the pipe open).
  while (!exited || read_end.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !exited) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {exited ? -1 : process.get(), POLLIN, 0}};
    int ready = poll(fds, 2, exited ? 0 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 && exited) break;
    if (ready < 0) break;
    if (fds[0].revents) {
      char buf[4096];
      ssize_t n = read(read_end.get(), buf, sizeof buf);
      if (n > 0)
        take(buf, n);
      else if (n == 0 || errno != EINTR)
        read_end.reset();
    }
    if (fds[1].revents) exited = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Status startDeathWatch(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return Status::invalidArgument("the helper needs an absolute path");
  // Both ends close on exec: only the helper gets the read end, as its
  // standard input; no program this process starts holds the write end.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::ioError("pipe: " + errnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = spawn(&pid, argv, &actions, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return Status::notFound(argv[0] + ": " + errnoText(rc));
  }
  // fds[1] stays open until this process ends. The helper outlives it and
  // is then collected by init; should it end first, it stays a zombie of
  // this process, which is harmless.
  return Status::ok();
}

bool runsAsRoot() { return geteuid() == 0; }

}  // namespace veltrisko
