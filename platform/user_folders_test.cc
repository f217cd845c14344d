/*
 * Table-driven test of userDesktopFolder inside a scoped test environment. For each case the test
 * writes user-dirs.dirs with the given text, or leaves the file absent, and compares the result
 * with the expected folder. The expected values take env.root() + "/home" to be the home folder
 * the function sees.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/scoped_test_env.h"

namespace veltrisko {
namespace {

TEST(UserFoldersTest, DesktopFolderFromUserDirs) {
  ScopedTestEnv env;
  const std::string home = env.root() + "/home";
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    std::string want;
  };
  // The cases cover the fallback, $HOME, absolute paths with trailing slashes trimmed, a bare
  // $HOME, escaped quotes with CRLF, last-wins, and rejected forms.
  const Case cases[] = {
      {nullptr, home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Schreibtisch"},
      {"# written by a tool\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"/data/desk/\"\n",
       "/data/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\r\n", home + "/My \"Desk\""},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", home + "/b"},  // last wins
      // Forms the file does not allow fall back to the default.
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"relative/desk\"\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOMEX/desk\"\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR_OLD=\"/old\"\n", home + "/Desktop"},
  };
  // The configuration folder is created once, before any case writes to it.
  std::filesystem::create_directories(env.configHome());
  const std::string file = env.configHome() + "/user-dirs.dirs";
  for (const Case& c : cases) {
    // Labels any failure with the file text of the case that caused it.
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Removing the file first keeps each case independent and leaves it absent for the nullptr
    // case.
    std::filesystem::remove(file);
    if (c.file) std::ofstream(file) << c.file;
    EXPECT_EQ(c.want, userDesktopFolder());
  }
}

}  // namespace
}  // namespace veltrisko
