/*
 * Expands %NAME% references in text by scanning for pairs of percent signs. Each name is looked up
 * first in the process environment through environmentVariable(). Only when that yields nothing is
 * folderFor() asked, which maps four names to fields of the given UserFolders. The one-argument
 * overload supplies currentUserFolders().
 */
#include "platform/environment.h"

#include <cstdlib>

#include "base/text.h"

namespace veltrisko {
namespace {

// Returns a pointer into `folders`, valid only while that object lives, or nullptr for any other
// name; a set but empty variable never reaches here.
const std::string* folderFor(std::string_view name, const UserFolders& folders) {
  if (equalsIgnoreAsciiCase(name, "APPDATA")) return &folders.config_home;
  if (equalsIgnoreAsciiCase(name, "LOCALAPPDATA")) return &folders.data_home;
  if (equalsIgnoreAsciiCase(name, "USERPROFILE")) return &folders.home;
  if (equalsIgnoreAsciiCase(name, "TEMP")) return &folders.temp;
  return nullptr;
}

}  // namespace

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string expandEnvironmentStrings(std::string_view text, const UserFolders& folders) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    // A name the environment cannot hold ("=" or NUL inside) has no value.
    const bool valid =
        !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos;
    const std::optional<std::string> value = valid ? environmentVariable(name) : std::nullopt;
    const std::string* folder = value ? nullptr : folderFor(name, folders);
    if (value)
      out += *value;
    else if (folder != nullptr)
      out += *folder;
    else
      out.append(text.substr(open, close - open + 1));
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string expandEnvironmentStrings(std::string_view text) {
  return expandEnvironmentStrings(text, currentUserFolders());
}

}  // namespace veltrisko
