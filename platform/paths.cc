/*
 * Finds per-user folders from the environment and the account database, and adds helpers for errno
 * text, the executable's path and the current folder. currentUserFolders is the base: HOME, or
 * else the account's home, or else "/", gives default config, data and temp folders, each replaced
 * by an absolute XDG_CONFIG_HOME, XDG_DATA_HOME or TMPDIR. xdgRuntimeDir, programConfigFolder and
 * programDataFolder build on it and may create folders with mode 0700. onlyRootCanChange walks a
 * resolved path up to "/" checking ownership and write bits.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/console_user.h"
#include "platform/files.h"

namespace veltrisko {
namespace {

std::string envAbsolute(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and relative values all give "", so the caller falls back to its default.
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

// A home folder without its trailing slash; "" for the root folder, so that
// sub-folders can be appended.
std::string homeBase(std::string home) {
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home;
}

UserFolders defaultFolders(const std::string& home) {
  const std::string base = homeBase(home);
  // Home "/home/u/" gives "/home/u", "/home/u/.config" and "/home/u/.local/share". Home "/" gives
  // base "", so the folders are "/", "/.config" and "/.local/share". temp is "/tmp" until TMPDIR
  // overrides it.
  return {base.empty() ? "/" : base, base + "/.config", base + "/.local/share", "/tmp"};
}

// A folder private to this user: a real folder (not a link), owned by us and
// closed to group and others.
bool isPrivateFolder(const std::string& path) {
  struct stat st {};
  // lstat keeps a link to a folder from passing as the folder itself.
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Status onlyRootCanChange(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return Status::invalidArgument("not an absolute path: " + path);
  // Links are resolved first, so the walk below checks the folders the path really passes through.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return Status::notFound(path + ": " + errnoText(errno));
  std::string place = resolved;
  free(resolved);
  // The file, then each folder up to the root.
  for (int level = 0; level < 4096; ++level) {
    struct stat st {};
    if (lstat(place.c_str(), &st) != 0) return Status::notFound(place + ": " + errnoText(errno));
    // Each level must be owned by root and closed to writes by group and others. For "/etc/x.conf"
    // that means checking "/etc/x.conf", "/etc" and "/".
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return Status::permissionDenied(place + " can be changed by users other than root");
    if (place == "/") return Status::ok();
    size_t slash = place.rfind('/');
    // "/etc/x" becomes "/etc"; "/etc" has its slash at 0 and becomes "/".
    place = slash == 0 ? "/" : place.substr(0, slash);
  }
  return Status::internal("path too deep");
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

Status statusFromErrno(std::string_view what, int err) {
  std::string message = std::string(what) + ": " + errnoText(err);
  if (err == ENOENT) return Status::notFound(std::move(message));
  if (err == EACCES || err == EPERM) return Status::permissionDenied(std::move(message));
  return Status::ioError(std::move(message));
}

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating null, and a result that fills the whole buffer may be
  // truncated, so it is refused below.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Status::ioError("/proc/self/exe: " + errnoText(errno));
  if (static_cast<size_t>(n) >= buf.size()) return Status::ioError("/proc/self/exe: path too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

Result<std::string> executableFolder() {
  Result<std::string> exe = executablePath();
  if (!exe) return exe.status();
  return folderOf(*exe);
}

std::string programDataFolder(const std::string& program_folder) {
  // The effective ids decide, as they do for the writes that follow.
  if (!program_folder.empty() && faccessat(AT_FDCWD, program_folder.c_str(), W_OK, AT_EACCESS) == 0)
    return program_folder;
  std::string own = xdgDataHome() + "/veltrisko";
  (void)createDirectories(own, 0700);  // a writer that still cannot write there reports it
  return own;
}

Result<std::string> currentFolder() {
  std::vector<char> buf(PATH_MAX + 1);
  if (getcwd(buf.data(), buf.size()) == nullptr) return statusFromErrno("current folder", errno);
  return std::string(buf.data());
}

Status changeCurrentFolder(const std::string& path) {
  if (chdir(path.c_str()) != 0) return statusFromErrno(path, errno);
  return Status::ok();
}

UserFolders currentUserFolders() {
  std::string home = envAbsolute("HOME");
  if (home.empty()) {
    std::optional<UserAccount> account = userAccount(getuid());
    // An account without an absolute home falls back to "/".
    home = account && account->home.starts_with('/') ? account->home : "/";
  }
  UserFolders folders = defaultFolders(home);
  if (std::string v = envAbsolute("XDG_CONFIG_HOME"); !v.empty()) folders.config_home = v;
  if (std::string v = envAbsolute("XDG_DATA_HOME"); !v.empty()) folders.data_home = v;
  if (std::string v = envAbsolute("TMPDIR"); !v.empty()) folders.temp = v;
  return folders;
}

std::optional<UserFolders> userFoldersOf(uid_t uid) {
  std::optional<UserAccount> account = userAccount(uid);
  // Only the account's home is used: the environment variables describe the current process's
  // user, not `uid`.
  if (!account || !account->home.starts_with('/')) return std::nullopt;
  return defaultFolders(account->home);
}

std::string homeFolder() { return currentUserFolders().home; }
std::string xdgConfigHome() { return currentUserFolders().config_home; }
std::string xdgDataHome() { return currentUserFolders().data_home; }

std::string programConfigFolder() { return xdgConfigHome() + "/veltrisko"; }

std::string xdgRuntimeDir() {
  std::string dir = envAbsolute("XDG_RUNTIME_DIR");
  if (!dir.empty()) return dir;
  std::string run_user = "/run/user/" + std::to_string(geteuid());
  // /run/user/<euid> is used only when it is a real folder owned by us and closed to others.
  if (isPrivateFolder(run_user)) return run_user;
  std::string own = currentUserFolders().temp + "/veltrisko-" + std::to_string(geteuid());
  // EEXIST lets an existing folder be reused, but only after the check below confirms it is ours
  // and private.
  if (mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) {
    if (isPrivateFolder(own)) return own;
  }
  std::string fallback = programConfigFolder();
  (void)createDirectories(fallback, 0700);  // the caller's own use of the folder reports failures
  return fallback;
}

}  // namespace veltrisko
