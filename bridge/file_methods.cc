/*
 * Binds the page's file, path and Base64 calls to one shared FileMethods object. Each handler that
 * takes arguments first checks them, expands any path through ExpandUserPath, calls the platform
 * file functions and turns the outcome into a bridge result. A bad argument list answers the
 * kBadParams text. Other failures answer false, an empty text or a fallback, or set no result,
 * depending on the method. Each write, copy, delete and move passes the keep-read-only flag.
 * findInnerString and parseDialogFilter are free helpers the handlers use and the tests call
 * directly.
 */
#include "bridge/file_methods.h"

#include <memory>

#include "base/base64.h"
#include "base/text.h"
#include "bridge/dispatch.h"
#include "platform/console_user.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace veltrisko::bridge {
namespace {

// Matched anywhere in the expanded path, not only at its start; the text between it and the next
// slash is taken as the user-name folder that ExpandUserPath replaces.
constexpr std::string_view kProfileMarker = "/home/";
// Searched for in the console user's configuration folder; everything before it is taken as that
// user's profile folder, so "/home/alice/.config" gives "/home/alice".
constexpr std::string_view kAppDataMarker = "/.config";

// Text up to the first U+0000, as UTF-8.
std::string utf8UpToNul(std::u16string_view text) { return utf16ToUtf8(upToNul(text)); }

// Bytes up to the first zero byte, as UTF-16 (ill-formed sequences become U+FFFD).
std::u16string textUpToZero(std::string_view bytes) { return utf8ToUtf16(upToNul(bytes)); }

// The file methods keep the meaning read-only has for the page: a file
// without any write bit is neither replaced nor deleted.
constexpr bool kKeepReadOnly = true;

// Shared by my_writeFile and my_base64ToFile, so both text writes and decoded writes refuse to
// replace a read-only file.
WriteOptions pageWrite() {
  WriteOptions options;
  options.keep_read_only = kKeepReadOnly;
  return options;
}

// Holds only the injected dependencies; registerFileMethods makes one instance that every bound
// handler shares through a shared_ptr, so the dependencies live as long as any table entry.
class FileMethods {
 public:
  explicit FileMethods(FileDeps deps) : deps_(std::move(deps)) {}

  // Page paths arrive as UTF-16 but the platform file functions take UTF-8, so each handler that
  // touches the disk goes through this.
  std::string expand(std::u16string_view path) {
    return utf16ToUtf8(ExpandUserPath(path, deps_.user_paths));
  }

  void writeFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    // getStringArgs wants exactly this many string arguments: one too many, or a number in place
    // of a string, is also kBadParams.
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    // A crash or a full disk leaves the old content, and a failed write is
    // answered as one.
    Status s = writeFileAtomically(expand(a[0]), utf8UpToNul(a[1]), pageWrite());
    // Success answers the literal text "true" and any failure answers "i/o error", including a
    // missing folder or a target path that is a folder.
    setStringResult(result, s ? u"true" : u"i/o error");
  }

  void readFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    Result<std::string> bytes = veltrisko::readFile(expand(a[0]));
    // A failed read, whether the file is missing or the path is a folder, answers an empty text,
    // the same as an empty file.
    setStringResult(result, bytes ? textUpToZero(*bytes) : std::u16string());
  }

  void isFileExist(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    // Answers true for folders as well as files.
    setBoolResult(result, pathExists(expand(a[0])));
  }

  void deleteFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    setBoolResult(result, removeFile(expand(a[0]), kKeepReadOnly).isOk());  // never a folder
  }

  void createDirectory(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    setBoolResult(result, createFolder(expand(a[0])).isOk());
  }

  void copyFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    // The first call fails on any count other than two, and the second then accepts three; one or
    // four arguments fall through to kBadParams.
    if (!getStringArgs(args, 2, a) && !getStringArgs(args, 3, a))
      return setStringResult(result, kBadParams);
    CopyOptions options;
    // With two arguments replacing is the default; with three, only the exact text "true" allows
    // it, so "TRUE" or "false" keeps an existing destination and the copy answers false.
    options.replace = a.size() == 2 || a[2] == u"true";
    options.keep_read_only = kKeepReadOnly;
    setBoolResult(result, veltrisko::copyFile(expand(a[0]), expand(a[1]), options).isOk());
  }

  // The source being moved is a[1] and the destination is a[0]. An existing writable destination
  // is replaced; a read-only one makes the move fail.
  void renameFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    // The new path comes first. A move to another file system fails (no copy).
    setBoolResult(result, movePath(expand(a[1]), expand(a[0]), kKeepReadOnly).isOk());
  }

  void expandPath(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    // Answers the same expanded path the other handlers would use, so the page can see where a
    // call will land.
    setStringResult(result, ExpandUserPath(a[0], deps_.user_paths));
  }

  void getModuleFileName(const CallArgs&, BridgeResult& result) {
    Result<std::string> exe = executablePath();
    // If the executable cannot be found, the answer is an empty text rather than no result.
    setStringResultUtf8(result, exe ? *exe : std::string());
  }

  // The folder the page keeps the program's files in (exception lists,
  // downloaded rule bases): the executable's folder, or the user's data
  // folder when that one is not writable (an installed program).
  void getFilePath(const CallArgs&, BridgeResult& result) {
    Result<std::string> folder = executableFolder();
    setStringResultUtf8(result, folder ? programDataFolder(*folder) : std::string());
  }

  void getCmdLine(const CallArgs&, BridgeResult& result) {
    // An unset command_line callback gives an empty text.
    setStringResult(result, deps_.command_line ? deps_.command_line() : std::u16string());
  }

  // A fixed text; arguments are not looked at, so any count passes.
  void apiVersion(const CallArgs&, BridgeResult& result) { setStringResult(result, u"1.5"); }

  void getInnerString(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    Result<std::string> bytes = veltrisko::readFile(expand(a[0]));
    // A failed read and a file without a marked pair both fall back to the page's second argument,
    // a[1].
    std::optional<std::string> inner = bytes ? findInnerString(std::move(*bytes)) : std::nullopt;
    setStringResult(result, inner ? utf8ToUtf16(*inner) : a[1]);
  }

  void fileToBase64(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    // The whole file is read as bytes, so binary content survives the round trip through Base64.
    Result<std::string> bytes = veltrisko::readFile(expand(a[0]));
    if (bytes) setStringResultUtf8(result, base64Encode(*bytes));  // else no result
  }

  void stringToBase64(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    // Only the text before the first U+0000 is encoded, and it is encoded as its UTF-8 bytes.
    setStringResultUtf8(result, base64Encode(utf8UpToNul(a[0])));
  }

  void base64ToFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    // The Base64 text comes first and the path second, the reverse of my_writeFile; a failure sets
    // no result instead of answering false.
    if (writeFileAtomically(expand(a[1]), base64Decode(a[0]), pageWrite()))
      setStringResult(result, u"true");
  }

  void base64ToString(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    // The decoded bytes are read as UTF-8 up to the first zero byte, so decoded binary is cut at
    // its first zero.
    setStringResult(result, textUpToZero(base64Decode(a[0])));
  }

  void folderDialog(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    // Arguments are checked before the dialog callback, so a bad count still answers kBadParams
    // even when no dialog is set.
    if (!getStringArgs(args, 3, a)) return setStringResult(result, kBadParams);
    if (!deps_.save_file_dialog) return;
    // a[0] is the initial file name, a[1] the default extension and a[2] the page's backslash-zero
    // filter text.
    FileDialogRequest request{a[0], a[1], parseDialogFilter(a[2])};
    // A cancel leaves the result unset, the same as having no dialog.
    if (std::optional<std::u16string> chosen = deps_.save_file_dialog(request))
      setStringResult(result, *chosen);
  }

 private:
  FileDeps deps_;
};

}  // namespace

// A SID is turned into a uid by uidOfSid and then into that user's folders; a SID it rejects
// yields no folders, so ExpandUserPath keeps the plain expansion.
UserPathDeps systemUserPathDeps() {
  return {[] { return GetActiveConsoleUserSid(); },
          [](const std::string& sid) -> std::optional<UserFolders> {
            std::optional<uid_t> uid = uidOfSid(sid);
            return uid ? userFoldersOf(*uid) : std::nullopt;
          }};
}

std::u16string ExpandUserPath(std::u16string_view path, const UserPathDeps& deps) {
  // Without a callback the SID is empty, which counts as nobody at the console.
  const std::string sid = deps.console_user_sid ? deps.console_user_sid() : std::string();
  std::optional<UserFolders> console_folders;
  if (!sid.empty() && deps.user_folders) console_folders = deps.user_folders(sid);
  // Folder names the environment leaves unset stand for the folders of the
  // user the path is for: the one at the console when known.
  const std::string p = expandEnvironmentStrings(
      utf16ToUtf8(path), console_folders ? *console_folders : currentUserFolders());
  // Example: "/home/admin/.config/veltrisko/a.txt" with console folder "/home/alice/.config" finds
  // the marker at 0, the user-name folder at 6 and the next slash at 11. The result is
  // "/home/alice" plus "/.config/veltrisko/a.txt".
  const size_t marker = p.find(kProfileMarker);
  if (marker == std::string::npos || !console_folders) return utf8ToUtf16(p);
  const std::string& app_data = console_folders->config_home;
  const size_t head_end = app_data.find(kAppDataMarker);
  if (head_end == std::string::npos) return utf8ToUtf16(p);
  const size_t user_folder = marker + kProfileMarker.size();
  // Any text before the marker is dropped along with the user-name folder. A path that ends at the
  // user-name folder, such as "/home/admin", has no tail and becomes the bare profile folder.
  const size_t tail = p.find('/', user_folder);
  std::string out = app_data.substr(0, head_end);
  if (tail != std::string::npos) out += p.substr(tail);
  return utf8ToUtf16(out);
}

std::optional<std::string> findInnerString(std::string bytes) {
  const size_t n = bytes.size();
  // The added zero keeps bytes[i + 1] in range when i is the last byte, and ends the c_str taken
  // below.
  bytes.push_back('\0');
  int depth = 0;
  bool found = false;
  size_t looked = 0;
  // i runs from n - 1 down to 11, and at most 6,000 positions are looked at. A file of 11 bytes or
  // fewer is never searched, and the floor keeps i - 1 and i - 2 in range.
  for (size_t i = n; i-- > 11 && looked < 6000; ++looked) {
    // An opening ={" lowers the depth, and its '=' is overwritten with zero, so the string later
    // taken from i starts at the '{'.
    if (bytes[i] == '{' && bytes[i - 1] == '=' && bytes[i + 1] == '"') {
      found = true;
      --depth;
      bytes[i - 1] = '\0';
    }
    // Scanning backward meets the closing "}= first and raises the depth. Its '=' becomes the zero
    // that ends the returned string, which therefore keeps the closing brace.
    if (bytes[i] == '=' && bytes[i - 1] == '}' && bytes[i - 2] == '"') {
      found = true;
      ++depth;
      bytes[i] = '\0';
    }
    // Example: 40 filler bytes, then {"k":"v"} between the markers. The closing '=' at 50 gives
    // depth 1, the '{' at 41 brings it back to 0, and the text from 41 up to the zero at 50 is
    // returned.
    if (found && depth == 0) return std::string(bytes.c_str() + i);
  }
  return std::nullopt;
}

std::vector<std::pair<std::u16string, std::u16string>> parseDialogFilter(
    std::u16string_view filter) {
  // Starts with one empty piece so text before the first separator becomes the first description;
  // an empty filter leaves that single empty piece and yields no pairs.
  std::vector<std::u16string> pieces(1);
  for (size_t i = 0; i < filter.size(); ++i) {
    // A separator is the two characters backslash and '0'; a backslash followed by anything else,
    // or at the very end, is kept as text.
    if (filter[i] == u'\\' && i + 1 < filter.size() && filter[i + 1] == u'0') {
      pieces.emplace_back();
      ++i;
    } else {
      pieces.back() += filter[i];
    }
  }
  // The list ends at the first empty description, as a NUL-separated list does.
  std::vector<std::pair<std::u16string, std::u16string>> out;
  // Pieces pair up as description and pattern: "Text\0*.txt\0All\0*.*\0" splits into Text, *.txt,
  // All, *.* and a final empty piece that stops the loop. An odd last description gets an empty
  // pattern.
  for (size_t i = 0; i < pieces.size() && !pieces[i].empty(); i += 2)
    out.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : std::u16string());
  return out;
}

void registerFileMethods(MethodTable& table, FileDeps deps) {
  auto m = std::make_shared<FileMethods>(std::move(deps));
  // bind holds m by reference only while registering; each stored handler copies the shared_ptr,
  // so the object outlives this function.
  auto bind = [&](int dispid, void (FileMethods::*fn)(const CallArgs&, BridgeResult&)) {
    table[dispid] = [m, fn](const CallArgs& args, BridgeResult& result) {
      ((*m).*fn)(args, result);
    };
  };
  // Each name is mapped through dispidOf, and assigning into the table replaces any handler
  // already stored under that id.
  bind(dispidOf(u"my_writeFile"), &FileMethods::writeFile);
  bind(dispidOf(u"my_readFile"), &FileMethods::readFile);
  bind(dispidOf(u"my_isFileExist"), &FileMethods::isFileExist);
  bind(dispidOf(u"my_deleteFile"), &FileMethods::deleteFile);
  bind(dispidOf(u"my_getInnerString"), &FileMethods::getInnerString);
  bind(dispidOf(u"my_getModuleFileName"), &FileMethods::getModuleFileName);
  bind(dispidOf(u"my_expandPath"), &FileMethods::expandPath);
  bind(dispidOf(u"my_getCMDLine"), &FileMethods::getCmdLine);
  bind(dispidOf(u"my_renameFile"), &FileMethods::renameFile);
  bind(dispidOf(u"my_apiVersion"), &FileMethods::apiVersion);
  bind(dispidOf(u"my_fileToBase64"), &FileMethods::fileToBase64);
  bind(dispidOf(u"my_stringToBase64"), &FileMethods::stringToBase64);
  bind(dispidOf(u"my_base64ToFile"), &FileMethods::base64ToFile);
  bind(dispidOf(u"my_base64ToString"), &FileMethods::base64ToString);
  bind(dispidOf(u"my_folderDialog"), &FileMethods::folderDialog);
  bind(dispidOf(u"my_createDirectory"), &FileMethods::createDirectory);
  bind(dispidOf(u"my_copyFile"), &FileMethods::copyFile);
  bind(dispidOf(u"my_getFilePath"), &FileMethods::getFilePath);
}

}  // namespace veltrisko::bridge
