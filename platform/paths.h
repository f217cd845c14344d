#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

// Full path of the running executable, read from /proc/self/exe.
Result<std::string> executablePath();
// The folder that holds the executable, without a trailing slash ("/" for a
// program in the root folder).
Result<std::string> executableFolder();

// $HOME when it is an absolute path, else the home folder from the password
// database ("/" when there is none).
std::string homeFolder();

// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config (the
// home folder from the password database when HOME is unset).
std::string xdgConfigHome();

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share.
std::string xdgDataHome();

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

// Creates the folder and every missing parent with the given mode; ok when it
// already exists as a folder.
Status createDirectories(const std::string& path, mode_t mode);

// Replaces the content of the file at `path` with `bytes` so that a crash at
// any moment leaves either the old or the new content: the bytes go to a
// temporary file in the same folder, are flushed to disk, and the temporary
// file is renamed over the target. An existing file keeps its mode (and its
// owner, when the caller may set it); a new file gets mode 0666 less the umask.
// A symbolic link at `path` is followed: its target is replaced.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

// Ok when only root can change what `path` names: the file and every folder
// above it are owned by root and writable by nobody else (a sticky folder
// such as /tmp does not count as safe). A program that root runs at every
// boot must pass this, or whoever can replace it gains root's rights.
// kPermissionDenied names the first place that fails.
Status onlyRootCanChange(const std::string& path);

// An errno value as text ("No such file or directory").
std::string errnoText(int err);

}  // namespace veltrisko
