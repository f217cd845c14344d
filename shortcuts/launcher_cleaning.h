#pragma once

// Cleaning of browser launchers: a desktop entry (".desktop" file) whose Exec
// starts a known browser loses every web address from its arguments, so the
// browser started from it does not open a page that another program added.
//
// Exec values are taken as the desktop entry format writes them: arguments
// separated by blanks, an argument either plain (no quote inside) or wholly
// enclosed in double quotes with \" \` \$ \\ escaped; "%%" is a literal
// percent sign and any other "%x" a field code. A web address is "http://" or
// "https://" (lower case) followed by at least one character up to the next
// blank, the end of the argument, or a field code, which is never removed.
// Inside a quoted argument the address is removed from the quoted text; when
// nothing else was in it, the quotes go too. Everything else, blanks
// included, stays byte for byte. An Exec value that is not in this form
// (an unclosed quote, a quote inside a plain argument) is left alone.
//
// Pure functions, except cleanLauncherFile. Called on: any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

// The browsers whose launchers are cleaned: the file name of the Exec
// program, compared exactly.
inline constexpr std::array<std::string_view, 7> kLauncherBrowsers = {
    "google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
    "firefox",       "firefox-esr",          "opera"};

// The Exec value without the web addresses in its arguments, or nothing when
// its program is not one of kLauncherBrowsers, no address is found, or the
// value is not in the form above.
std::optional<std::string> cleanExecValue(std::string_view exec);

// The whole file with every Exec of its [Desktop Entry] and [Desktop Action
// ...] groups cleaned, or nothing when no Exec changed. Line ends (LF or
// CR LF), comments and other groups are kept as they are.
std::optional<std::string> cleanDesktopEntry(std::string_view text);

// Cleans the launcher file at `path` in place: the file is replaced
// atomically and keeps its mode and owner. True when it was rewritten, false
// when nothing needed to change. A symbolic link, a file that is not regular,
// a file without any write bit (read-only, as the user marked it) and a file
// over kMaxLauncherBytes are left alone with an error.
inline constexpr size_t kMaxLauncherBytes = 1 << 20;
Result<bool> cleanLauncherFile(const std::string& path);

}  // namespace veltrisko
