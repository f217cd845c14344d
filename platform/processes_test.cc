#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/paths.h"
#include "platform/run_program.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

// A copy of sleep under a name of the test's own, started from `folder`;
// killed and reaped at the end.
class Sleeper {
 public:
  Sleeper(const TempDir& folder, const std::string& name) : path_(folder.file(name)) {
    fs::copy_file("/bin/sleep", path_);
    fs::permissions(path_, fs::perms::owner_all);
    Result<pid_t> pid = spawnProgram({path_, "60"}, "");
    if (pid) pid_ = *pid;
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitProgram(pid_);
    }
  }
  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }
  // Reaps the process after it ended.
  ProgramExit reap() {
    ProgramExit end = waitProgram(pid_);
    pid_ = -1;
    return end;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

TEST(ProcessesTest, ImagePathOfThisProcess) {
  EXPECT_EQ(*executablePath(), processImagePath(getpid()));
  EXPECT_FALSE(processImagePath(0));
  ProcFsProcessTable table;
  EXPECT_EQ("platform_test", table.imageName(getpid()));
  EXPECT_TRUE(table.isRunning(getpid()));
  std::vector<pid_t> pids = table.list();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_NE(pids.end(), std::find(pids.begin(), pids.end(), getpid()));
}

// A package upgrade replaces or removes the executable of a running
// program; the kernel then shows its path with " (deleted)" appended. The
// process keeps the name it was started with.
TEST(ProcessesTest, ProgramWhoseExecutableWasReplacedKeepsItsName) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { fs::remove(path); }},
      {"replaced",
       [&](const std::string& path) {
         fs::copy_file("/bin/true", tmp.file("new"));
         fs::rename(tmp.file("new"), path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sleeper sleeper(tmp, "chromium");
    ASSERT_GT(sleeper.pid(), 0);
    // Started: the image is the copy (exec has happened once the link names it).
    for (int i = 0; i < 200 && processImagePath(sleeper.pid()) != sleeper.path(); ++i)
      usleep(10000);
    ASSERT_EQ(sleeper.path(), processImagePath(sleeper.pid()));
    c.change(sleeper.path());
    EXPECT_EQ(sleeper.path(), processImagePath(sleeper.pid()));
    EXPECT_EQ("chromium", ProcFsProcessTable().imageName(sleeper.pid()));
    fs::remove(sleeper.path());
  }
  // A file really named so keeps its whole name.
  Sleeper odd(tmp, "odd (deleted)");
  for (int i = 0; i < 200 && processImagePath(odd.pid()) != odd.path(); ++i) usleep(10000);
  EXPECT_EQ(odd.path(), processImagePath(odd.pid()));
}

TEST(ProcessesTest, KillAnswersOnceTheProcessHasEnded) {
  TempDir tmp;
  ProcFsProcessTable table;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Sleeper sleeper(tmp, "sleeper" + std::to_string(round));
    ASSERT_GT(sleeper.pid(), 0);
    ASSERT_TRUE(table.isRunning(sleeper.pid()));
    Status killed = table.kill(sleeper.pid(), std::chrono::seconds(20));
    ASSERT_TRUE(killed) << killed.toString();
    // Not reaped yet: a zombie, which has ended and has no name.
    EXPECT_FALSE(table.isRunning(sleeper.pid()));
    EXPECT_EQ("", table.imageName(sleeper.pid()));
    EXPECT_EQ(StatusCode::kNotFound, table.kill(sleeper.pid(), std::chrono::seconds(1)).code());
    ProgramExit end = sleeper.reap();
    EXPECT_EQ(SIGKILL, end.signal);
  }
}

}  // namespace
}  // namespace veltrisko
