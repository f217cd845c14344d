#include "platform/autostart.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace veltrisko {
namespace {

// The Exec value as the entry file stores it: the file format's own escapes
// for backslash and line breaks, "%%" for a percent sign (which would
// otherwise start a field code), and no other control characters, so the
// text cannot end the line and add keys of its own.
std::string execValue(std::string_view command_line) {
  std::string out;
  for (char c : command_line) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
  }
  return out;
}

}  // namespace

std::string autostartEntryPath() { return xdgConfigHome() + "/autostart/veltrisko.desktop"; }

Status writeAutostartEntry(std::string_view command_line) {
  std::string path = autostartEntryPath();
  if (Status s = createDirectories(path.substr(0, path.rfind('/')), 0700); !s) return s;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Veltrisko\n"
      "Exec=" +
      execValue(command_line) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomically(path, entry);
}

Status removeAutostartEntry() {
  std::string path = autostartEntryPath();
  Status s = removeFile(path);
  return s.code() == StatusCode::kNotFound ? Status::ok() : s;
}

}  // namespace veltrisko
