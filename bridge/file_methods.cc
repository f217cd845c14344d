#include "bridge/file_methods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "platform/console_user.h"
#include "platform/paths.h"

namespace veltrisko::bridge {
namespace {

constexpr std::string_view kProfileMarker = "/home/";
constexpr std::string_view kAppDataMarker = "/.config";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// %NAME% with NAME set becomes its value; anything else stays as written.
std::string expandEnvironment(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t open = in.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = in.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(in.substr(i, open - i));
    std::string name(in.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr)
      out += value;
    else
      out.append(in.substr(open, close - open + 1));
    i = close + 1;
  }
  out.append(in.substr(std::min(i, in.size())));
  return out;
}

std::string toPath(std::u16string_view text) { return utf16ToUtf8(text); }

// The whole content of a regular file; nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder, or a read error
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Text up to the first U+0000, as UTF-8.
std::string utf8UpToNul(std::u16string_view text) {
  return utf16ToUtf8(text.substr(0, text.find(u'\0')));
}

// Bytes up to the first zero byte, as UTF-16 (ill-formed sequences become U+FFFD).
std::u16string textUpToZero(std::string_view bytes) {
  return utf8ToUtf16(bytes.substr(0, bytes.find('\0')));
}

class FileMethods {
 public:
  explicit FileMethods(FileDeps deps) : deps_(std::move(deps)) {}

  std::string expand(std::u16string_view path) {
    return toPath(ExpandUserPath(path, deps_.user_paths));
  }

  void writeFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    // A crash or a full disk leaves the old content, and a failed write is
    // answered as one.
    Status s = writeFileAtomically(expand(a[0]), utf8UpToNul(a[1]));
    setStringResult(result, s ? u"true" : u"i/o error");
  }

  void readFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    std::optional<std::string> bytes = readWholeFile(expand(a[0]));
    setStringResult(result, bytes ? textUpToZero(*bytes) : std::u16string());
  }

  void isFileExist(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    struct stat st {};
    setBoolResult(result, lstat(expand(a[0]).c_str(), &st) == 0);
  }

  void deleteFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    setBoolResult(result, ::unlink(expand(a[0]).c_str()) == 0);  // never a folder
  }

  void createDirectory(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    setBoolResult(result, ::mkdir(expand(a[0]).c_str(), 0777) == 0);
  }

  void copyFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a) && !getStringArgs(args, 3, a))
      return setStringResult(result, kBadParams);
    const bool may_replace = a.size() == 2 || a[2] == u"true";
    const std::string source = expand(a[0]), target = expand(a[1]);
    struct stat src {
    }, dst{};
    if (stat(source.c_str(), &src) != 0 || !S_ISREG(src.st_mode))
      return setBoolResult(result, false);
    const bool target_exists = lstat(target.c_str(), &dst) == 0;
    if (target_exists && !may_replace) return setBoolResult(result, false);
    std::optional<std::string> bytes = readWholeFile(source);
    if (!bytes || !writeFileAtomically(target, *bytes)) return setBoolResult(result, false);
    // A new copy takes the source's permissions, as a copy does.
    if (!target_exists) (void)::chmod(target.c_str(), src.st_mode & 07777);
    setBoolResult(result, true);
  }

  void renameFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    // The new path comes first. A move to another file system fails (no copy).
    setBoolResult(result, ::rename(expand(a[1]).c_str(), expand(a[0]).c_str()) == 0);
  }

  void expandPath(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    setStringResult(result, ExpandUserPath(a[0], deps_.user_paths));
  }

  void getModuleFileName(const CallArgs&, BridgeResult& result) {
    Result<std::string> exe = executablePath();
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
    setStringResult(result, deps_.command_line ? deps_.command_line() : std::u16string());
  }

  void apiVersion(const CallArgs&, BridgeResult& result) { setStringResult(result, u"1.5"); }

  void getInnerString(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    std::optional<std::string> bytes = readWholeFile(expand(a[0]));
    std::optional<std::string> inner = bytes ? findInnerString(std::move(*bytes)) : std::nullopt;
    setStringResult(result, inner ? utf8ToUtf16(*inner) : a[1]);
  }

  void fileToBase64(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    std::optional<std::string> bytes = readWholeFile(expand(a[0]));
    if (bytes) setStringResultUtf8(result, base64Encode(*bytes));  // else no result
  }

  void stringToBase64(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    setStringResultUtf8(result, base64Encode(utf8UpToNul(a[0])));
  }

  void base64ToFile(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    if (writeFileAtomically(expand(a[1]), base64Decode(a[0]))) setStringResult(result, u"true");
  }

  void base64ToString(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 1, a)) return setStringResult(result, kBadParams);
    setStringResult(result, textUpToZero(base64Decode(a[0])));
  }

  void folderDialog(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 3, a)) return setStringResult(result, kBadParams);
    if (!deps_.save_file_dialog) return;
    FileDialogRequest request{a[0], a[1], parseDialogFilter(a[2])};
    if (std::optional<std::u16string> chosen = deps_.save_file_dialog(request))
      setStringResult(result, *chosen);
  }

 private:
  FileDeps deps_;
};

}  // namespace

UserPathDeps systemUserPathDeps() {
  return {[] { return GetActiveConsoleUserSid(); },
          [](const std::string& sid) { return userAppDataFolder(sid); }};
}

std::u16string ExpandUserPath(std::u16string_view path, const UserPathDeps& deps) {
  const std::string p = expandEnvironment(utf16ToUtf8(path));
  const size_t marker = p.find(kProfileMarker);
  if (marker == std::string::npos || !deps.console_user_sid) return utf8ToUtf16(p);
  const std::string sid = deps.console_user_sid();
  if (sid.empty() || !deps.app_data_folder) return utf8ToUtf16(p);
  std::optional<std::string> app_data = deps.app_data_folder(sid);
  if (!app_data) return utf8ToUtf16(p);
  const size_t head_end = app_data->find(kAppDataMarker);
  if (head_end == std::string::npos) return utf8ToUtf16(p);
  const size_t user_folder = marker + kProfileMarker.size();
  const size_t tail = p.find('/', user_folder);
  std::string out = app_data->substr(0, head_end);
  if (tail != std::string::npos) out += p.substr(tail);
  return utf8ToUtf16(out);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 63];
  }
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += left == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(std::u16string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char16_t c : text) {
    if (c == u'\0') break;
    int v;
    if (c >= u'A' && c <= u'Z')
      v = c - u'A';
    else if (c >= u'a' && c <= u'z')
      v = c - u'a' + 26;
    else if (c >= u'0' && c <= u'9')
      v = c - u'0' + 52;
    else if (c == u'+')
      v = 62;
    else if (c == u'/')
      v = 63;
    else
      continue;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out += static_cast<char>(bits >> 4);
  } else if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

std::optional<std::string> findInnerString(std::string bytes) {
  const size_t n = bytes.size();
  bytes.push_back('\0');
  int depth = 0;
  bool found = false;
  size_t looked = 0;
  for (size_t i = n; i-- > 11 && looked < 6000; ++looked) {
    if (bytes[i] == '{' && bytes[i - 1] == '=' && bytes[i + 1] == '"') {
      found = true;
      --depth;
      bytes[i - 1] = '\0';
    }
    if (bytes[i] == '=' && bytes[i - 1] == '}' && bytes[i - 2] == '"') {
      found = true;
      ++depth;
      bytes[i] = '\0';
    }
    if (found && depth == 0) return std::string(bytes.c_str() + i);
  }
  return std::nullopt;
}

std::vector<std::pair<std::u16string, std::u16string>> parseDialogFilter(
    std::u16string_view filter) {
  std::vector<std::u16string> pieces(1);
  for (size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == u'\\' && i + 1 < filter.size() && filter[i + 1] == u'0') {
      pieces.emplace_back();
      ++i;
    } else {
      pieces.back() += filter[i];
    }
  }
  // The list ends at the first empty description, as a NUL-separated list does.
  std::vector<std::pair<std::u16string, std::u16string>> out;
  for (size_t i = 0; i < pieces.size() && !pieces[i].empty(); i += 2)
    out.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : std::u16string());
  return out;
}

void registerFileMethods(MethodTable& table, FileDeps deps) {
  auto m = std::make_shared<FileMethods>(std::move(deps));
  auto bind = [&](int dispid, void (FileMethods::*fn)(const CallArgs&, BridgeResult&)) {
    table[dispid] = [m, fn](const CallArgs& args, BridgeResult& result) {
      ((*m).*fn)(args, result);
    };
  };
  bind(kDispWriteFile, &FileMethods::writeFile);
  bind(kDispReadFile, &FileMethods::readFile);
  bind(kDispIsFileExist, &FileMethods::isFileExist);
  bind(kDispDeleteFile, &FileMethods::deleteFile);
  bind(kDispGetInnerString, &FileMethods::getInnerString);
  bind(kDispGetModuleFileName, &FileMethods::getModuleFileName);
  bind(kDispExpandPath, &FileMethods::expandPath);
  bind(kDispGetCmdLine, &FileMethods::getCmdLine);
  bind(kDispRenameFile, &FileMethods::renameFile);
  bind(kDispApiVersion, &FileMethods::apiVersion);
  bind(kDispFileToBase64, &FileMethods::fileToBase64);
  bind(kDispStringToBase64, &FileMethods::stringToBase64);
  bind(kDispBase64ToFile, &FileMethods::base64ToFile);
  bind(kDispBase64ToString, &FileMethods::base64ToString);
  bind(kDispFolderDialog, &FileMethods::folderDialog);
  bind(kDispCreateDirectory, &FileMethods::createDirectory);
  bind(kDispCopyFile, &FileMethods::copyFile);
  bind(kDispGetFilePath, &FileMethods::getFilePath);
}

}  // namespace veltrisko::bridge
