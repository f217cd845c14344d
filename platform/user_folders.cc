/*
 * Finds the user's desktop folder by scanning user-dirs.dirs in the configuration folder for
 * XDG_DESKTOP_DIR assignments. Each value must be double-quoted; backslash escapes are undone, and
 * a leading $HOME is replaced with the home folder. The last valid assignment wins, and an invalid
 * one leaves the earlier result in place. Without any valid assignment the result is the home
 * folder plus /Desktop.
 */
#include "platform/user_folders.h"

#include <fstream>
#include <optional>
#include <string_view>

#include "platform/paths.h"

namespace veltrisko {
namespace {

constexpr std::string_view kDesktopKey = "XDG_DESKTOP_DIR";
constexpr std::string_view kHomeVariable = "$HOME";

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The value of one line `NAME="..."` of user-dirs.dirs as a path; nothing
// when the line is not in the form the file allows.
std::optional<std::string> parseUserDirValue(std::string_view value, const std::string& home) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the next character is kept literally. A trailing lone backslash
    // is kept as is, and an unescaped quote rejects the value.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    else if (value[i] == '"') return std::nullopt;
    text.push_back(value[i]);
  }
  std::string_view v = value;
  // The test uses the raw text, so an escaped "\$HOME" is not taken as the variable; the unescaped
  // text still starts with the same five characters.
  if (v.substr(0, kHomeVariable.size()) == kHomeVariable) {
    std::string rest = text.substr(kHomeVariable.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$HOMEX"
    // For example, "$HOME" gives the home folder itself, and "$HOME/Desk/" gives home + "/Desk".
    return withoutTrailingSlash(home + rest);
  }
  // Relative paths and empty values are refused.
  if (text.empty() || text.front() != '/') return std::nullopt;
  return withoutTrailingSlash(text);
}

}  // namespace

std::string userDesktopFolder() {
  // Trimming first keeps "$HOME/x" from producing a double slash.
  const std::string home = withoutTrailingSlash(homeFolder());
  std::optional<std::string> found;
  // A missing or unreadable file makes the first getline fail, which leads straight to the
  // fallback.
  std::ifstream in(xdgConfigHome() + "/user-dirs.dirs");
  std::string line;
  // The last assignment wins, as when the shell reads the file.
  for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
    // Leading blanks are skipped; blank lines and lines starting with '#' are ignored.
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view l = std::string_view(line).substr(start);
    // The '=' must follow the key at once, so XDG_DESKTOP_DIR_OLD does not match.
    if (l.substr(0, kDesktopKey.size()) != kDesktopKey || l.size() <= kDesktopKey.size() ||
        l[kDesktopKey.size()] != '=')
      continue;
    std::string_view value = l.substr(kDesktopKey.size() + 1);
    // Trailing blanks and a CRLF's '\r' are removed so the closing quote is the last character.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    if (std::optional<std::string> path = parseUserDirValue(value, home)) found = std::move(path);
  }
  if (found) return *found;
  // For the home folder "/", the result is "/Desktop" rather than "//Desktop".
  return (home == "/" ? std::string() : home) + "/Desktop";
}

}  // namespace veltrisko
