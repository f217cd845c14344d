/*
 * Starts and reaps child programs without a shell. splitShellWords turns a parameter text into an
 * argv. spawnProgram passes that argv to posix_spawnp, and the pid it returns must then go to
 * waitProgram, or to releaseProgram, whose detached thread waits for it. findProgram searches PATH
 * with isExecutableFile. environmentForUser builds the environment vector that spawnProgram
 * accepts for a program run as another account.
 */
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace veltrisko {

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
    // Any character that is not a blank marks a word, quotes included, so '' or "" still yields an
    // empty word.
    in_word = true;
    if (c == '\\') {
      // Moves past the backslash; a backslash with nothing after it is rejected.
      if (++i == text.size()) return Status::invalidArgument("trailing backslash");
      // Outside quotes a backslash before a newline joins the two lines, so a, backslash, newline,
      // b gives the one word ab; before any other character, that character is kept literally.
      if (text[i] != '\n') word += text[i];
    } else if (c == '\'') {
      // Takes everything up to the next single quote with no escapes and leaves i on the closing
      // quote, so 'it''s' gives its.
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return Status::invalidArgument("unterminated quote");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      // i starts just past the opening quote and stops on the closing one; reaching the end of the
      // text first means an unterminated quote.
      for (++i;; ++i) {
        if (i == text.size()) return Status::invalidArgument("unterminated quote");
        if (text[i] == '"') break;
        // A backslash is dropped only before ", \, $ or `; before any other character, as in p\q,
        // both characters are kept.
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
  // The last word has no blank after it, so it is pushed here.
  if (in_word) words.push_back(std::move(word));
  return words;
}

Result<pid_t> spawnProgram(const std::vector<std::string>& argv, const std::string& directory,
                           const std::vector<std::string>* environment) {
  if (argv.empty() || argv[0].empty()) return Status::invalidArgument("no program to start");
  std::vector<char*> args;
  // The char* arrays point into argv and environment, which outlive the posix_spawnp call; the
  // const_cast is needed only for the char* const[] parameter type.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // env stays empty without an environment, and environ is passed instead.
  std::vector<char*> env;
  if (environment) {
    for (const std::string& e : *environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Only descriptors 0 and 1 are redirected; standard error and other inherited descriptors reach
  // the child as this process has them.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The change of folder uses a non-POSIX extension of the C library; an empty directory keeps
  // this process's current folder.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // A session of its own, default signal handling and an empty signal mask,
  // whatever this process set for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number rather than setting errno, so rc itself becomes the
  // message.
  if (rc != 0) return Status::unavailable(argv[0] + ": " + std::strerror(rc));
  return pid;
}

ProgramEnd waitProgram(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    // A wait interrupted by a signal is retried, so only a real failure ends the loop.
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  ProgramEnd end;
  // A failed wait leaves the defaults: exited false, code -1, signal 0.
  if (r != pid) return end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

void releaseProgram(pid_t pid) {
  // The detached thread blocks until the child ends, so the child is reaped without the caller
  // keeping the pid.
  std::thread([pid] { waitProgram(pid); }).detach();
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file counts; access tests X_OK
  // with the real user and group ids.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Only an unset PATH uses the fixed list; a set but empty PATH is one empty entry, searched as
  // the current folder.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // Looping while pos <= size lets a trailing colon yield one last empty entry: "/bin:" tries
  // /bin/<name>, then ./<name>.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir =
        dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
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
    // An entry without '=' is taken whole as its name.
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "XDG_RUNTIME_DIR" ||
        name == "DBUS_SESSION_BUS_ADDRESS")
      continue;
    env.emplace_back(entry);
  }
  // The identity variables were dropped above, so each one appears exactly once, with the
  // account's values.
  env.push_back("HOME=" + account.home);
  env.push_back("USER=" + account.name);
  env.push_back("LOGNAME=" + account.name);
  // XDG_RUNTIME_DIR and the bus address are set only when /run/user/<uid> is a folder; otherwise
  // both are left out rather than copied from this process.
  std::string runtime = "/run/user/" + std::to_string(account.uid);
  struct stat st {};
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  return env;
}

}  // namespace veltrisko
