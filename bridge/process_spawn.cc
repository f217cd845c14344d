/*
 * Starts programs without a shell. splitShellWords turns a parameter text into argv words, with
 * quoting and escaping but no expansion. spawnProgram hands argv to posix_spawnp in a new session
 * with a reset signal state, and points standard input and output at /dev/null; standard error
 * stays shared with this process. Each started pid must then be handed to waitProgram, which
 * blocks until the program exits, or to releaseProgram, which reaps it on a detached thread.
 */
#include "bridge/process_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace veltrisko::bridge {

Result<std::vector<std::string>> splitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The blank ends the word. Since in_word is set by any other character, an empty pair of
    // quotes such as '' still yields one empty word.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      // Outside quotes, a backslash before a newline is a line continuation and adds nothing;
      // before any other character it keeps that character.
      if (++i == text.size()) return Status::invalidArgument("trailing backslash");
      if (text[i] != '\n') word += text[i];
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return Status::invalidArgument("unterminated quote");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return Status::invalidArgument("unterminated quote");
        if (text[i] == '"') break;
        // Inside double quotes, a backslash is dropped only before one of the four characters
        // listed: "x\$y" gives x$y, while "x\qy" keeps x\qy. strchr also matches the string's
        // terminator, which is why a NUL character is excluded separately.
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
  if (in_word) words.push_back(std::move(word));
  return words;
}

Result<pid_t> spawnProgram(const std::vector<std::string>& argv, const std::string& directory,
                           const std::vector<std::string>* environment) {
  // The pointers below point into argv's strings, so argv must stay unchanged until posix_spawnp
  // returns.
  if (argv.empty() || argv[0].empty()) return Status::invalidArgument("no program to start");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (environment) {
    for (const std::string& e : *environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // If the folder does not exist, the spawn fails and rc is not zero. The test with a missing
  // folder relies on this.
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
  // posix_spawnp searches PATH only when argv[0] has no slash. When no environment is given, the
  // child inherits this process's environment.
  int rc =
      posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Status::unavailable(argv[0] + ": " + std::strerror(rc));
  return pid;
}

int waitProgram(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Any failure other than an interruption gives -1; for example, a pid that is not a child of
  // this process, or one that was already reaped.
  return r == pid ? status : -1;
}

void releaseProgram(pid_t pid) {
  // The detached thread blocks in waitpid until the program exits. It then collects the program's
  // exit, so no zombie is left behind.
  std::thread([pid] { waitProgram(pid); }).detach();
}

}  // namespace veltrisko::bridge
