#include "bridge/process_methods.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "bridge/process_spawn.h"
#include "platform/console_user.h"

namespace veltrisko::bridge {
namespace {

constexpr int kDispRun = 9;
constexpr int kDispIsProcessExist = 11;
constexpr int kDispKillProcess = 12;
constexpr int kDispIsAdmin = 56;
constexpr int kDispGetActiveSid = 64;
constexpr int kDispRunAsUser = 65;
constexpr int kDispRunAndWait = 67;

struct ShowState {
  std::u16string_view name;
  int value;
};
constexpr ShowState kShowStates[] = {
    {u"SW_SHOWNORMAL", 1},     {u"SW_NORMAL", 1},   {u"SW_SHOWMINIMIZED", 2},
    {u"SW_SHOWMAXIMIZED", 3},  {u"SW_MAXIMIZE", 3}, {u"SW_SHOWNOACTIVATE", 4},
    {u"SW_SHOW", 5},           {u"SW_MINIMIZE", 6}, {u"SW_SHOWMINNOACTIVE", 7},
    {u"SW_SHOWNA", 8},         {u"SW_RESTORE", 9},  {u"SW_SHOWDEFAULT", 10},
    {u"SW_FORCEMINIMIZE", 11}, {u"SW_MAX", 11},
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The path of a program named without a folder, from PATH; "" when none.
std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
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

// "scheme:..." with a scheme of at least two characters (so "C:" is not one).
bool looksLikeUrl(std::string_view file) {
  size_t colon = file.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(file[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = file[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

std::string inFolder(const std::string& file, const std::string& directory) {
  if (file.empty() || file[0] == '/' || directory.empty()) return file;
  return directory + "/" + file;
}

struct StartRequest {
  std::string verb;
  std::string file;
  std::string parameters;
  std::string directory;
};

// The command line that carries out the request, or nothing when it cannot be
// carried out.
std::optional<std::vector<std::string>> commandFor(const StartRequest& r, const ProcessDeps& deps) {
  if (r.file.empty()) return std::nullopt;
  if (r.verb != "open" && !r.verb.empty() && r.verb != "runas") return std::nullopt;
  Result<std::vector<std::string>> words = splitShellWords(r.parameters);
  if (!words) return std::nullopt;

  std::string program;
  if (r.file.find('/') == std::string::npos) {
    program = findInPath(r.file);
    if (program.empty() && isExecutableFile(inFolder(r.file, r.directory))) program = "./" + r.file;
  } else if (isExecutableFile(inFolder(r.file, r.directory))) {
    program = r.file;
  }

  std::vector<std::string> argv;
  if (r.verb == "runas") {
    if (program.empty()) return std::nullopt;
    // The elevation helper wants an absolute program path.
    if (program[0] != '/') {
      std::string base = r.directory.empty() ? std::string() : r.directory;
      if (base.empty() || base[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return std::nullopt;
        base = base.empty() ? cwd : std::string(cwd) + "/" + base;
      }
      program = base + "/" + program;
    }
    argv = deps.elevate_command;
    argv.push_back(program);
  } else if (!program.empty()) {
    argv.push_back(program);
  } else {
    // A URL, a document or a folder: the desktop's default handler.
    std::string item = r.file;
    if (!looksLikeUrl(item)) {
      struct stat st {};
      if (stat(inFolder(item, r.directory).c_str(), &st) != 0) return std::nullopt;
      if (item[0] == '-') item = "./" + item;  // never read as an option of the handler
    }
    std::vector<std::string> open = deps.open_command;
    open.push_back(item);
    return open;
  }
  argv.insert(argv.end(), words->begin(), words->end());
  return argv;
}

bool start(const StartRequest& r, const ProcessDeps& deps, bool wait,
           const std::vector<std::string>* prefix = nullptr,
           const std::vector<std::string>* environment = nullptr) {
  std::optional<std::vector<std::string>> argv = commandFor(r, deps);
  if (!argv) return false;
  if (prefix) argv->insert(argv->begin(), prefix->begin(), prefix->end());
  Result<pid_t> pid = spawnProgram(*argv, r.directory, environment);
  if (!pid) return false;
  if (wait) {
    int status = waitProgram(*pid);
    // The program's own exit code is not looked at; the elevation helper's
    // 126 and 127 mean the user declined or was refused, and nothing ran.
    if (r.verb == "runas" && !prefix && WIFEXITED(status) &&
        (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
      return false;
  } else {
    releaseProgram(*pid);
  }
  return true;
}

// my_run and my_runAndWait: verb, file, parameters, directory, show state.
void myRun(const ProcessDeps& deps, bool wait, const CallArgs& args, BridgeResult& result) {
  std::vector<std::u16string> s;
  if (!getStringArgs(args, 5, s)) return setStringResult(result, kBadParams);
  // The show state has no meaning for programs started here; it is read so an
  // unknown name behaves like any other.
  (void)ShowStateFromName(s[4]);
  StartRequest r{utf16ToUtf8(s[0]), utf16ToUtf8(s[1]), utf16ToUtf8(s[2]), utf16ToUtf8(s[3])};
  setBoolResult(result, start(r, deps, wait));
}

// my_runAsUser: file, parameters, directory, verb, show state. Running as
// root, the program runs as the user at the console; otherwise it already
// runs as this user.
void myRunAsUser(const ProcessDeps& deps, const CallArgs& args, BridgeResult& result) {
  std::vector<std::u16string> s;
  if (!getStringArgs(args, 5, s)) return setStringResult(result, kBadParams);
  (void)ShowStateFromName(s[4]);
  StartRequest r{utf16ToUtf8(s[3]), utf16ToUtf8(s[0]), utf16ToUtf8(s[1]), utf16ToUtf8(s[2])};
  if (geteuid() != 0) return setBoolResult(result, start(r, deps, false));

  std::optional<uid_t> uid = deps.consoleUid();
  if (!uid) return setBoolResult(result, false);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return setBoolResult(result, false);
  std::vector<std::string> prefix = deps.switch_user_command;
  prefix.push_back("--reuid=" + std::to_string(*uid));
  prefix.push_back("--regid=" + std::to_string(pw.pw_gid));
  prefix.push_back("--init-groups");
  prefix.push_back("--");
  // The user's own identity variables; the rest (display, language) stays.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "XDG_RUNTIME_DIR" ||
        name == "DBUS_SESSION_BUS_ADDRESS")
      continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string("HOME=") + pw.pw_dir);
  env.push_back(std::string("USER=") + pw.pw_name);
  env.push_back(std::string("LOGNAME=") + pw.pw_name);
  std::string runtime = "/run/user/" + std::to_string(*uid);
  struct stat st {};
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  setBoolResult(result, start(r, deps, false, &prefix, &env));
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int ShowStateFromName(std::u16string_view name) {
  for (const ShowState& s : kShowStates)
    if (s.name == name) return s.value;
  return 0;
}

std::string ProcessFinder::executableName(pid_t pid) const {
  std::string dir = proc_root_ + "/" + std::to_string(pid);
  std::vector<char> buf(4096);
  ssize_t n = readlink((dir + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string_view target(buf.data(), size_t(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    return baseName(target);
  }
  // Another user's process: its command line is readable when its executable
  // is not. Kernel threads and zombies have neither.
  std::string cmdline = readSmallFile(dir + "/cmdline");
  return baseName(std::string_view(cmdline.c_str()));
}

std::optional<pid_t> ProcessFinder::find(std::string_view executable_name) const {
  struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> dir(opendir(proc_root_.c_str()));
  if (!dir) return std::nullopt;
  std::vector<pid_t> pids;
  while (dirent* e = readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*e->d_name && *end == '\0' && pid > 0) pids.push_back(pid_t(pid));
  }
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    std::string name = executableName(pid);
    if (!name.empty() && equalsIgnoreAsciiCase(name, executable_name)) return pid;
  }
  return std::nullopt;
}

void registerProcessMethods(MethodTable& table, ProcessDeps deps) {
  if (!deps.activeConsoleSid) deps.activeConsoleSid = [] { return GetActiveConsoleUserSid(); };
  if (!deps.consoleUid) deps.consoleUid = [] { return activeConsoleUid(); };
  auto shared = std::make_shared<const ProcessDeps>(std::move(deps));

  table[kDispRun] = [shared](const CallArgs& args, BridgeResult& result) {
    myRun(*shared, /*wait=*/false, args, result);
  };
  table[kDispRunAndWait] = [shared](const CallArgs& args, BridgeResult& result) {
    myRun(*shared, /*wait=*/true, args, result);
  };
  table[kDispRunAsUser] = [shared](const CallArgs& args, BridgeResult& result) {
    myRunAsUser(*shared, args, result);
  };
  table[kDispIsProcessExist] = [](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> s;
    if (!getStringArgs(args, 1, s)) return setStringResult(result, kBadParams);
    setBoolResult(result, ProcessFinder().find(utf16ToUtf8(s[0])).has_value());
  };
  table[kDispKillProcess] = [](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> s;
    if (!getStringArgs(args, 1, s)) return setStringResult(result, kBadParams);
    std::optional<pid_t> pid = ProcessFinder().find(utf16ToUtf8(s[0]));
    setBoolResult(result, pid && kill(*pid, SIGKILL) == 0);
  };
  table[kDispGetActiveSid] = [shared](const CallArgs&, BridgeResult& result) {
    setStringResultUtf8(result, shared->activeConsoleSid());
  };
  table[kDispIsAdmin] = [](const CallArgs&, BridgeResult& result) {
    setBoolResult(result, geteuid() == 0);
  };
}

}  // namespace veltrisko::bridge
