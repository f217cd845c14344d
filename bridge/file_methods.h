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

namespace veltrisko::bridge {

inline constexpr int kDispWriteFile = 1;
inline constexpr int kDispReadFile = 2;
inline constexpr int kDispIsFileExist = 3;
inline constexpr int kDispDeleteFile = 4;
inline constexpr int kDispGetInnerString = 7;
inline constexpr int kDispGetModuleFileName = 8;
inline constexpr int kDispExpandPath = 17;
inline constexpr int kDispGetCmdLine = 23;
inline constexpr int kDispRenameFile = 33;
inline constexpr int kDispApiVersion = 34;
inline constexpr int kDispFileToBase64 = 44;
inline constexpr int kDispStringToBase64 = 45;
inline constexpr int kDispBase64ToFile = 46;
inline constexpr int kDispBase64ToString = 47;
inline constexpr int kDispFolderDialog = 48;
inline constexpr int kDispCreateDirectory = 54;
inline constexpr int kDispCopyFile = 58;
inline constexpr int kDispGetFilePath = 75;

// Who is at the console and where that user's application data lives.
struct UserPathDeps {
  // SID text of the user at the console, empty when nobody is there
  // (the program passes GetActiveConsoleUserSid).
  std::function<std::string()> console_user_sid;
  // That user's application-data folder (the program passes
  // userAppDataFolder); nothing when it cannot be had.
  std::function<std::optional<std::string>(const std::string& sid)> app_data_folder;
};

// The dependencies of the program itself: GetActiveConsoleUserSid and
// userAppDataFolder.
UserPathDeps systemUserPathDeps();

// Environment variables written %NAME% are replaced by their values (a name
// that is not set stays as written, percent signs included). Then, when the
// result contains the profile-folder marker "/home/" and someone is at the
// console, everything up to the user-name folder is replaced by that user's
// profile folder: the part of their application-data folder before
// "/.config". Never fails: without a console user or their folder the plainly
// expanded path is the answer.
std::u16string ExpandUserPath(std::u16string_view path, const UserPathDeps& deps);

// Plain Base64 (standard alphabet, "=" padding, one line).
std::string base64Encode(std::string_view bytes);
// Decodes Base64 leniently: characters outside the alphabet ("=", blanks,
// line breaks, anything else) are skipped; a final group of two or three
// characters gives one or two bytes, a single final character nothing.
std::string base64Decode(std::u16string_view text);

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

// Adds my_writeFile (1), my_readFile (2), my_isFileExist (3), my_deleteFile (4),
// my_getInnerString (7), my_getModuleFileName (8), my_expandPath (17),
// my_getCMDLine (23), my_renameFile (33), my_apiVersion (34),
// my_fileToBase64 (44), my_stringToBase64 (45), my_base64ToFile (46),
// my_base64ToString (47), my_folderDialog (48), my_createDirectory (54),
// my_copyFile (58) and my_getFilePath (75).
void registerFileMethods(MethodTable& table, FileDeps deps);

}  // namespace veltrisko::bridge
