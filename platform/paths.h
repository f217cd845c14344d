#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

// Full path of the running executable, read from /proc/self/exe.
Result<std::string> executablePath();
// The folder that holds the executable, without a trailing slash ("/" for a
// program in the root folder).
Result<std::string> executableFolder();

// The process's current folder.
Result<std::string> currentFolder();
// Makes `path` the process's current folder.
Status changeCurrentFolder(const std::string& path);

// The folders where a user's files go by the XDG rules.
struct UserFolders {
  std::string home;         // the home folder, without a trailing slash
  std::string config_home;  // $XDG_CONFIG_HOME, else <home>/.config
  std::string data_home;    // $XDG_DATA_HOME, else <home>/.local/share
  std::string temp;         // $TMPDIR, else /tmp
};

// The running user's folders: each from its environment variable when that
// holds an absolute path, else the default (the home folder: $HOME, else the
// password database, else "/").
UserFolders currentUserFolders();

// The folders of the user `uid` by the defaults, from the home folder in the
// password database (that user's environment is not known here); nothing for
// an unknown user or one without an absolute home folder.
std::optional<UserFolders> userFoldersOf(uid_t uid);

// The parts of currentUserFolders(); xdgConfigHome() is the one
// configuration-folder lookup.
std::string homeFolder();
std::string xdgConfigHome();
std::string xdgDataHome();

// The program's own configuration folder: <xdgConfigHome()>/veltrisko.
std::string programConfigFolder();

// The folder for the files the program writes and reads beside its own
// (exception lists, downloaded and user rule bases): `program_folder` when
// this process may write there (a build tree, a copy in the user's own
// folder), else $XDG_DATA_HOME/veltrisko, created with mode 0700 when missing
// (an installed program under /usr/lib, which the user cannot write).
std::string programDataFolder(const std::string& program_folder);

// $XDG_RUNTIME_DIR when it is set to an absolute path; else /run/user/<uid>
// when that folder belongs to the user; else a private folder
// "veltrisko-<uid>" in $TMPDIR (or /tmp), created with mode 0700 and used only
// when it is a real folder owned by the user and closed to others; else
// <xdgConfigHome()>/veltrisko (created with mode 0700).
std::string xdgRuntimeDir();

// Ok when only root can change what `path` names: the file and every folder
// above it are owned by root and writable by nobody else (a sticky folder
// such as /tmp does not count as safe). A program that root runs at every
// boot must pass this, or whoever can replace it gains root's rights.
// kPermissionDenied names the first place that fails.
Status onlyRootCanChange(const std::string& path);

// An errno value as text ("No such file or directory").
std::string errnoText(int err);

// The Status for a failed system call: kNotFound for ENOENT,
// kPermissionDenied for EACCES and EPERM, kIoError otherwise, with the
// message "<what>: <errno text>".
Status statusFromErrno(std::string_view what, int err);

}  // namespace veltrisko
