/*
 * Starts child programs through posix_spawnp with every signal at its default and an empty signal
 * mask, with standard descriptors on /dev/null or a pipe. runProgram spawns, waits on a pidfd and
 * the output pipe under a deadline, kills the program past it and reaps it with waitpid.
 * spawnProgram leaves the pid to waitProgram, or to releaseProgram, which reaps it on a detached
 * thread. startDeathWatch gives a helper a pipe whose write end stays open while this process
 * lives, and the remaining functions build argument lists, program paths and environments.
 */
#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/paths.h"

extern char** environ;

namespace veltrisko {
namespace {

// Owns one descriptor and closes it on destruction or reset; -1 means none, so an unused pipe end
// costs nothing.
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
          short extra_flags, const std::vector<std::string>* environment = nullptr) {
  // The pointers point into the strings of argv, so argv must outlive posix_spawnp; the array ends
  // with nullptr as exec requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // With POSIX_SPAWN_SETSIGDEF set below, the full set puts back the default action of any signal
  // the child would inherit as ignored.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<char*> env;
  if (environment) {
    for (const std::string& e : *environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
  int rc =
      posix_spawnp(pid, args[0], actions, &attr, args.data(), environment ? env.data() : environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

Result<ProgramExit> runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) return Status::invalidArgument("no program to run");
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copies on descriptors 1 and 2
  // survive exec, since dup2 clears the flag on its copy.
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
  // The parent's write end must close right after the spawn, or the pipe never reaches end-of-file
  // because this process would still hold a writer.
  write_end.reset();
  // A failed start, including a program absent from PATH, becomes kNotFound with the spawn's error
  // text.
  if (rc != 0) return Status::notFound(argv[0] + ": " + errnoText(rc));

  // The process descriptor tells when the program ends (Linux 5.3 and later;
  // without it the wait below has no time limit).
  Fd process(pidfdOpen(pid));
  ProgramExit result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  // Without a process descriptor the program counts as ended, so the first loop reads to
  // end-of-file and the timed loop is skipped.
  bool exited = process.get() < 0;
  auto take = [&](const char* buf, ssize_t n) {
    // room is what output_limit still allows: with a limit of 10, 4 bytes kept and 4096 read, 6
    // are appended; once full, reads are dropped but still drained, so the program never blocks on
    // a full pipe.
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
    // The deadline counts only while the program runs; after its end, leftover output is read
    // without waiting.
    if (left.count() <= 0 && !exited) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {exited ? -1 : process.get(), POLLIN, 0}};
    // After the end the timeout is 0, so a pipe still held open by a leftover child ends the loop
    // instead of blocking it.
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
    // The pidfd turns readable when the program ends; the loop goes on to collect what is still in
    // the pipe.
    if (fds[1].revents) exited = true;
  }
  int status = 0;
  // The program is reaped in every case, including after SIGKILL, so it leaves no zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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
  // The child gets a copy of the read end as standard input without close-on-exec; this process's
  // copies keep the flag.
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

Result<std::vector<std::string>> splitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      // A backslash as the last character is rejected; one before a newline joins lines and adds
      // nothing to the word.
      if (++i == text.size()) return Status::invalidArgument("trailing backslash");
      if (text[i] != '\n') word += text[i];
    } else if (c == '\'') {
      // Single quotes copy everything up to the next quote literally; i then moves to the closing
      // quote.
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return Status::invalidArgument("unterminated quote");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return Status::invalidArgument("unterminated quote");
        if (text[i] == '"') break;
        // Inside double quotes a backslash escapes only a double quote, a backslash, $ or a
        // backtick; the '\0' test is needed because strchr also finds the terminating NUL.
        if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1]) &&
            text[i + 1] != '\0') {
          word += text[++i];
        } else {
          word += text[i];
        }
      }
    } else {
      word += c;
    }
  }
  // A word still open at the end is kept, including an empty quoted one such as ''.
  if (in_word) words.push_back(std::move(word));
  return words;
}

Result<pid_t> spawnProgram(const std::vector<std::string>& argv, const std::string& directory,
                           const std::vector<std::string>* environment) {
  if (argv.empty() || argv[0].empty()) return Status::invalidArgument("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The folder change happens in the child only; this process's current folder stays as it is.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  int rc = spawn(&pid, argv, &actions, POSIX_SPAWN_SETSID, environment);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Status::unavailable(argv[0] + ": " + errnoText(rc));
  return pid;
}

ProgramExit waitProgram(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  ProgramExit end;
  // Any other result, such as a pid already reaped, keeps the defaults: exit code -1 and signal 0.
  if (r != pid) return end;
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

void releaseProgram(pid_t pid) {
  // The detached thread blocks in waitpid until the program ends, then discards its exit.
  std::thread([pid] { waitProgram(pid); }).detach();
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Only an unset PATH falls back to the fixed list; an empty PATH yields one empty entry, which
  // searches the current folder.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir =
        dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty entry, from a leading, trailing or doubled colon, means the current folder.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return {};
}

std::vector<std::string> environmentForUser(const UserAccount& account) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    // The inherited identity variables are dropped so that the account's, appended below, are
    // never duplicated.
    if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "XDG_RUNTIME_DIR" ||
        name == "DBUS_SESSION_BUS_ADDRESS")
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + account.home);
  env.push_back("USER=" + account.name);
  env.push_back("LOGNAME=" + account.name);
  std::string runtime = "/run/user/" + std::to_string(account.uid);
  struct stat st {};
  // The runtime and bus variables are added only when /run/user/<uid> exists as a folder.
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  return env;
}

bool runsAsRoot() { return geteuid() == 0; }

}  // namespace veltrisko
