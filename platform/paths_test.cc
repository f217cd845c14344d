#include "platform/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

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

TEST(PathsTest, ProgramDataFolderIsTheProgramFolderOnlyWhenWritable) {
  ScopedTestEnv env;
  const std::string own = env.root() + "/data/veltrisko";
  const std::string program = env.root() + "/program";
  ASSERT_TRUE(fs::create_directories(program));
  EXPECT_EQ(program, programDataFolder(program));
  EXPECT_FALSE(fs::exists(own));

  // A folder this process cannot write to (here: one that is not there).
  EXPECT_EQ(own, programDataFolder(env.root() + "/missing"));
  EXPECT_EQ(0700u, modeOf(own));
  EXPECT_EQ(own, programDataFolder(""));
}

TEST(PathsTest, ProgramDataFolderLeavesAReadOnlyProgramFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write to a read-only folder";
  ScopedTestEnv env;
  const std::string own = env.root() + "/data/veltrisko";
  const std::string program = env.root() + "/program";
  ASSERT_TRUE(fs::create_directories(program));
  ASSERT_EQ(0, chmod(program.c_str(), 0555));
  EXPECT_EQ(own, programDataFolder(program));
  chmod(program.c_str(), 0755);
}

TEST(PathsTest, RuntimeDirFallsBackToAPrivateFolder) {
  ScopedTestEnv env;
  EXPECT_EQ(env.root() + "/runtime", xdgRuntimeDir());
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("TMPDIR", env.root());
  std::string dir = xdgRuntimeDir();
  if (dir.rfind("/run/user/", 0) == 0) GTEST_SKIP() << "the session's own runtime folder exists";
  EXPECT_EQ(env.root() + "/veltrisko-" + std::to_string(geteuid()), dir);
  EXPECT_EQ(0700u, modeOf(dir));
  // A folder that others may enter is not used.
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  EXPECT_EQ(env.configHome() + "/veltrisko", xdgRuntimeDir());
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return env_.root() + "/" + name; }
  ScopedTestEnv env_;
};

TEST_F(AtomicWriteTest, NewFileGetsContentAndUmaskMode) {
  const std::string file = path("new.txt");
  mode_t old_mask = umask(027);
  Status s = writeFileAtomically(file, std::string("a\0b\n", 4));
  umask(old_mask);
  ASSERT_TRUE(s) << s.toString();
  EXPECT_EQ(std::string("a\0b\n", 4), readBytes(file));
  EXPECT_EQ(0640u, modeOf(file));
  EXPECT_THAT(folderEntries(env_.root()), ::testing::Contains("new.txt"));
}

TEST_F(AtomicWriteTest, ReplacingKeepsModeAndLeavesNoTemporaryFile) {
  const std::string file = path("list.txt");
  std::ofstream(file) << "old content that is longer than the new one";
  ASSERT_EQ(0, chmod(file.c_str(), 0604));
  auto before = folderEntries(env_.root());
  ASSERT_TRUE(writeFileAtomically(file, "new"));
  EXPECT_EQ("new", readBytes(file));
  EXPECT_EQ(0604u, modeOf(file));
  EXPECT_EQ(before, folderEntries(env_.root()));
  ASSERT_TRUE(writeFileAtomically(file, ""));
  EXPECT_EQ("", readBytes(file));
}

TEST_F(AtomicWriteTest, LinkIsFollowedAndKept) {
  fs::create_directories(path("real"));
  const std::string target = path("real/data.txt");
  std::ofstream(target) << "old";
  fs::create_symlink("real/data.txt", path("link.txt"));
  ASSERT_TRUE(writeFileAtomically(path("link.txt"), "through the link"));
  EXPECT_TRUE(fs::is_symlink(path("link.txt")));
  EXPECT_EQ("through the link", readBytes(target));
}

TEST_F(AtomicWriteTest, FailuresLeaveNothingBehind) {
  EXPECT_FALSE(writeFileAtomically(path("missing/folder/file.txt"), "x"));
  EXPECT_FALSE(fs::exists(path("missing")));
  fs::create_directories(path("a_folder"));
  EXPECT_FALSE(writeFileAtomically(path("a_folder"), "x"));
  EXPECT_TRUE(fs::is_directory(path("a_folder")));
  EXPECT_EQ(std::vector<std::string>{"a_folder"}, [&] {
    auto names = folderEntries(env_.root());
    std::erase(names, "home");
    return names;
  }());
}

// A writer killed at arbitrary moments never leaves a mixed or cut-off file.
TEST_F(AtomicWriteTest, KilledWriterLeavesOldOrNewContent) {
  const std::string file = path("state.bin");
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(writeFileAtomically(file, a));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 100000; ++i) (void)writeFileAtomically(file, (i % 2) ? a : b);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string now = readBytes(file);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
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
      EXPECT_EQ(c.code, onlyRootCanChange(c.path).code()) << onlyRootCanChange(c.path).toString();
    }
  }
}

}  // namespace
}  // namespace veltrisko
