#include "bridge/process_methods.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "platform/console_user.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/run_program.h"

namespace veltrisko::bridge {
namespace {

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
    program = findProgram(r.file);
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
        Result<std::string> cwd = currentFolder();
        if (!cwd) return std::nullopt;
        base = base.empty() ? *cwd : *cwd + "/" + base;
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
      if (!pathExists(inFolder(item, r.directory), /*follow_link=*/true)) return std::nullopt;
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
    ProgramExit end = waitProgram(*pid);
    // The program's own exit code is not looked at; the elevation helper's
    // 126 and 127 mean the user declined or was refused, and nothing ran.
    if (r.verb == "runas" && !prefix && (end.exit_code == 126 || end.exit_code == 127))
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
  if (!runsAsRoot()) return setBoolResult(result, start(r, deps, false));

  std::optional<uid_t> uid = deps.consoleUid();
  std::optional<UserAccount> account = uid ? userAccount(*uid) : std::nullopt;
  if (!account) return setBoolResult(result, false);
  std::vector<std::string> prefix = deps.switch_user_command;
  prefix.push_back("--reuid=" + std::to_string(account->uid));
  prefix.push_back("--regid=" + std::to_string(account->gid));
  prefix.push_back("--init-groups");
  prefix.push_back("--");
  std::vector<std::string> env = environmentForUser(*account);
  setBoolResult(result, start(r, deps, false, &prefix, &env));
}

}  // namespace

int ShowStateFromName(std::u16string_view name) {
  for (const ShowState& s : kShowStates)
    if (s.name == name) return s.value;
  return 0;
}

std::optional<pid_t> ProcessFinder::find(std::string_view executable_name) const {
  for (pid_t pid : table_.list()) {
    std::string name = table_.imageName(pid);
    if (!name.empty() && equalsIgnoreAsciiCase(name, executable_name) && table_.isRunning(pid))
      return pid;
  }
  return std::nullopt;
}

void registerProcessMethods(MethodTable& table, ProcessDeps deps) {
  if (!deps.activeConsoleSid) deps.activeConsoleSid = [] { return GetActiveConsoleUserSid(); };
  if (!deps.consoleUid) deps.consoleUid = [] { return activeConsoleUid(); };
  if (!deps.processes) deps.processes = std::make_shared<ProcFsProcessTable>();
  auto shared = std::make_shared<const ProcessDeps>(std::move(deps));

  table[dispidOf(u"my_run")] = [shared](const CallArgs& args, BridgeResult& result) {
    myRun(*shared, /*wait=*/false, args, result);
  };
  table[dispidOf(u"my_runAndWait")] = [shared](const CallArgs& args, BridgeResult& result) {
    myRun(*shared, /*wait=*/true, args, result);
  };
  table[dispidOf(u"my_runAsUser")] = [shared](const CallArgs& args, BridgeResult& result) {
    myRunAsUser(*shared, args, result);
  };
  table[dispidOf(u"my_isProcessExist")] = [shared](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> s;
    if (!getStringArgs(args, 1, s)) return setStringResult(result, kBadParams);
    setBoolResult(result, ProcessFinder(*shared->processes).find(utf16ToUtf8(s[0])).has_value());
  };
  table[dispidOf(u"my_killProcess")] = [shared](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> s;
    if (!getStringArgs(args, 1, s)) return setStringResult(result, kBadParams);
    std::optional<pid_t> pid = ProcessFinder(*shared->processes).find(utf16ToUtf8(s[0]));
    // Answered once the process is gone, so that the page's next look no
    // longer finds it; one that outlives the wait answers "false".
    setBoolResult(result, pid && shared->processes->kill(*pid, shared->kill_wait).isOk());
  };
  table[dispidOf(u"my_getActiveSid")] = [shared](const CallArgs&, BridgeResult& result) {
    setStringResultUtf8(result, shared->activeConsoleSid());
  };
  table[dispidOf(u"my_isAdmin")] = [](const CallArgs&, BridgeResult& result) {
    setBoolResult(result, runsAsRoot());
  };
}

}  // namespace veltrisko::bridge
