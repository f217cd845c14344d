/*
 * Tests the path helpers inside a ScopedTestEnv, which points HOME and the XDG variables into a
 * test root, and inside TempDir folders. The XDG cases are tables run under SCOPED_TRACE, so a
 * failure names the variable value that broke. The data-folder and runtime-folder tests check the
 * path chosen and the mode of any folder created. The root-only check covers system paths, a
 * temporary file, a missing path and a relative one.
 */
#include "platform/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

// Holds only when the test binary is named platform_test. executableFolder() is checked to equal
// exactly the parent path of the executable, with no trailing slash.
TEST(PathsTest, ExecutableAndFolder) {
  Result<std::string> exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ("platform_test", fs::path(*exe).filename());
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_EQ(fs::path(*exe).parent_path().string(), *executableFolder());
}

TEST(PathsTest, ConfigHomeFollowsXdgRules) {
  ScopedTestEnv env;
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string want;
  };
  // Only an absolute value is taken; an unset, relative or empty value falls back to
  // <home>/.config, with home at <root>/home in the test environment.
  const Case cases[] = {
      {"/custom/config", "/custom/config"},
      {nullptr, env.root() + "/home/.config"},
      {"relative/config", env.root() + "/home/.config"},  // only absolute values count
      {"", env.root() + "/home/.config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    env.set("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(c.want, xdgConfigHome());
  }
}

TEST(PathsTest, DataHomeFollowsXdgRules) {
  ScopedTestEnv env;
  const std::pair<const char*, std::string> cases[] = {
      {"/custom/data", "/custom/data"},
      {nullptr, env.root() + "/home/.local/share"},
      {"relative/data", env.root() + "/home/.local/share"},
  };
  for (const auto& [xdg, want] : cases) {
    SCOPED_TRACE(xdg ? xdg : "(unset)");
    env.set("XDG_DATA_HOME", xdg);
    EXPECT_EQ(want, xdgDataHome());
  }
}

// A folder this process can write to is used as it is, and nothing is created under
// $XDG_DATA_HOME; only the fallback creates <root>/data/veltrisko.
TEST(PathsTest, ProgramDataFolderIsTheProgramFolderOnlyWhenWritable) {
  ScopedTestEnv env;
  const std::string own = env.root() + "/data/veltrisko";
  const std::string program = env.root() + "/program";
  ASSERT_TRUE(fs::create_directories(program));
  EXPECT_EQ(program, programDataFolder(program));
  EXPECT_FALSE(fs::exists(own));

  // A folder this process cannot write to (here: one that is not there).
  EXPECT_EQ(own, programDataFolder(env.root() + "/missing"));
  // The fallback folder is created private, and an empty program folder, which cannot be written
  // to, falls back to the same folder.
  EXPECT_EQ(0700u, testFileMode(own));
  EXPECT_EQ(own, programDataFolder(""));
}

TEST(PathsTest, ProgramDataFolderLeavesAReadOnlyProgramFolder) {
  // Root passes the write check on a 0555 folder, so this case cannot be shown as root.
  if (geteuid() == 0) GTEST_SKIP() << "root may write to a read-only folder";
  ScopedTestEnv env;
  const std::string own = env.root() + "/data/veltrisko";
  const std::string program = env.root() + "/program";
  ASSERT_TRUE(fs::create_directories(program));
  // 0555 leaves the folder readable and enterable but not writable, so the fallback must be
  // chosen.
  ASSERT_EQ(0, chmod(program.c_str(), 0555));
  EXPECT_EQ(own, programDataFolder(program));
  chmod(program.c_str(), 0755);
}

TEST(PathsTest, RuntimeDirFallsBackToAPrivateFolder) {
  ScopedTestEnv env;
  // The test environment's XDG_RUNTIME_DIR is absolute and is used as it is. The rest of the test
  // unsets it and points TMPDIR at the test root to reach the private-folder fallback.
  EXPECT_EQ(env.root() + "/runtime", xdgRuntimeDir());
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("TMPDIR", env.root());
  std::string dir = xdgRuntimeDir();
  // Where /run/user/<uid> exists and belongs to the user, it wins over the TMPDIR fallback, so the
  // rest cannot be checked.
  if (dir.rfind("/run/user/", 0) == 0) GTEST_SKIP() << "the session's own runtime folder exists";
  EXPECT_EQ(env.root() + "/veltrisko-" + std::to_string(geteuid()), dir);
  EXPECT_EQ(0700u, testFileMode(dir));
  // A folder that others may enter is not used.
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  // Once the private folder is open to others (0755) it is refused, and the last fallback, the
  // configuration folder, is returned.
  EXPECT_EQ(env.configHome() + "/veltrisko", xdgRuntimeDir());
}

TEST(PathsTest, UserFoldersFollowXdgRules) {
  ScopedTestEnv env;
  // TMPDIR is unset so that temp shows the /tmp default; the other fields come from the variables
  // the test environment sets.
  env.set("TMPDIR", nullptr);
  UserFolders mine = currentUserFolders();
  EXPECT_EQ(env.root() + "/home", mine.home);
  EXPECT_EQ(env.root() + "/config", mine.config_home);
  EXPECT_EQ(env.root() + "/data", mine.data_home);
  EXPECT_EQ("/tmp", mine.temp);
  env.set("XDG_DATA_HOME", "relative");
  env.set("TMPDIR", env.root() + "/tmp");
  // A relative XDG_DATA_HOME is ignored in favour of <home>/.local/share, while an absolute TMPDIR
  // is taken as it is.
  EXPECT_EQ(env.root() + "/home/.local/share", currentUserFolders().data_home);
  EXPECT_EQ(env.root() + "/tmp", currentUserFolders().temp);
  EXPECT_EQ(env.root() + "/config/veltrisko", programConfigFolder());
}

TEST(PathsTest, AnotherUsersFoldersComeFromThePasswordDatabase) {
  // userFoldersOf reads only the password database, so every field is the default derived from
  // that home, whatever the XDG variables hold, and temp is always /tmp.
  std::optional<UserFolders> mine = userFoldersOf(getuid());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->home + "/.config", mine->config_home);
  EXPECT_EQ(mine->home + "/.local/share", mine->data_home);
  EXPECT_EQ("/tmp", mine->temp);
  // A uid nobody has (the largest one is reserved as "no user").
  EXPECT_FALSE(userFoldersOf(static_cast<uid_t>(-2)));
}

TEST(PathsTest, ErrnoBecomesAStatus) {
  struct Case {
    int err;
    StatusCode code;
  };
  // ENOENT, EACCES and EPERM each have a code of their own; ENOSPC stands for every other errno,
  // which becomes kIoError.
  const Case cases[] = {{ENOENT, StatusCode::kNotFound},
                        {EACCES, StatusCode::kPermissionDenied},
                        {EPERM, StatusCode::kPermissionDenied},
                        {ENOSPC, StatusCode::kIoError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Status s = statusFromErrno("x", c.err);
    EXPECT_EQ(c.code, s.code());
    EXPECT_EQ("x: " + errnoText(c.err), s.message());
  }
}

}  // namespace
}  // namespace veltrisko

namespace veltrisko {
namespace {

TEST(OnlyRootCanChangeTest, SystemProgramsPassUserFilesDoNot) {
  {
    TempDir dir;
    dir.write("program", "x");
    // A file in a fresh temporary folder belongs to the test user, so the check must refuse it.
    const std::string in_tmp = (dir.path() / "program").string();
    struct Case {
      std::string path;
      StatusCode code;
    };
    const Case cases[] = {
        {"/bin/sh", StatusCode::kOk},
        {"/", StatusCode::kOk},
        // Below a folder anybody may write to (or owned by the user).
        {in_tmp, StatusCode::kPermissionDenied},
        {"/nonexistent/veltrisko-service", StatusCode::kNotFound},
        {"relative/path", StatusCode::kInvalidArgument},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      // The second call only supplies the Status text when the expectation fails.
      EXPECT_EQ(c.code, onlyRootCanChange(c.path).code()) << onlyRootCanChange(c.path).toString();
    }
  }
}

}  // namespace
}  // namespace veltrisko
