#pragma once

// The file, path and encoding family of window.external: whole text files,
// tests, deletes, copies and moves, where the program lives, Base64, a text
// embedded in a file, and a save-file dialog. Most paths pass through
// ExpandUserPath, which expands environment variables and moves a path in the
// profile folder of whoever runs the program to the same place in the
// profile folder of the user at the console.
//
// Called on: UI thread only (inside the bridge call).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge_types.h"
#include "platform/paths.h"

namespace veltrisko::bridge {

// Who is at the console and where that user's files live.
struct UserPathDeps {
  // SID text of the user at the console, empty when nobody is there
  // (the program passes GetActiveConsoleUserSid).
  std::function<std::string()> console_user_sid;
  // The folders of the user with that SID (the program passes userFoldersOf
  // of the SID's uid); nothing when they cannot be had.
  std::function<std::optional<UserFolders>(const std::string& sid)> user_folders;
};

// The dependencies of the program itself.
UserPathDeps systemUserPathDeps();

// Environment variables written %NAME% are replaced by their values
// (expandEnvironmentStrings; the folder names it maps stand for the console
// user's folders when known, else the running user's). Then, when the result
// contains the profile-folder marker "/home/" and someone is at the console,
// everything up to the user-name folder is replaced by that user's profile
// folder: the part of their configuration folder before "/.config". Never
// fails: without a console user or their folders the plainly expanded path
// is the answer.
std::u16string ExpandUserPath(std::u16string_view path, const UserPathDeps& deps);

// The text embedded near the end of `bytes` between ={" and "}= (markers
// matched by depth, the complete pair nearest the end wins, only the last
// 6,000 positions and none of the first 11 bytes are searched), from the
// opening to the closing brace; nothing when there is none.
std::optional<std::string> findInnerString(std::string bytes);

// What the page asks of the save-file dialog: the initial file name, the
// default extension, and the filter as (description, pattern) pairs.
struct FileDialogRequest {
  std::u16string file_name;
  std::u16string default_extension;
  std::vector<std::pair<std::u16string, std::u16string>> filters;
};

// The page's filter text ("Text\0*.txt\0" written with backslash-zero pairs)
// as description and pattern pairs.
std::vector<std::pair<std::u16string, std::u16string>> parseDialogFilter(
    std::u16string_view filter);

struct FileDeps {
  UserPathDeps user_paths;
  // The command-line text kept at start-up.
  std::function<std::u16string()> command_line;
  // Shows the save-file dialog (modal, on the UI thread); the chosen full
  // path, or nothing when the user cancels. Unset: my_folderDialog answers
  // nothing.
  std::function<std::optional<std::u16string>(const FileDialogRequest&)> save_file_dialog;
};

// Adds my_writeFile, my_readFile, my_isFileExist, my_deleteFile,
// my_getInnerString, my_getModuleFileName, my_expandPath, my_getCMDLine,
// my_renameFile, my_apiVersion, my_fileToBase64, my_stringToBase64,
// my_base64ToFile, my_base64ToString, my_folderDialog, my_createDirectory,
// my_copyFile and my_getFilePath.
void registerFileMethods(MethodTable& table, FileDeps deps);

}  // namespace veltrisko::bridge
