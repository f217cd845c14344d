#include "platform/death_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

// The test process runs threads of its own (the test framework's may), so
// the watch starts in a child that stands in for the program.
TEST(DeathWatchTest, RunsAfterTheProcessIsKilled) {
  TempDir dir;
  const std::string mark = (dir.path() / "ended").string();
  for (int sig : {SIGKILL, 0}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(mark);
    pid_t program = fork();
    if (program == 0) {
      Status s = runWhenThisProcessEnds([&] { std::ofstream(mark) << "ran"; });
      if (!s.isOk()) _exit(2);
      if (sig == 0) _exit(0);  // an ordinary end
      pause();
      _exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (sig != 0) {
      EXPECT_FALSE(std::filesystem::exists(mark));  // not while it lives
      kill(program, sig);
    }
    int status = 0;
    waitpid(program, &status, 0);
    if (sig == 0) {
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
    bool ran = false;
    for (int i = 0; i < 250 && !ran; ++i) {
      ran = std::filesystem::exists(mark);
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ran);
  }
}

TEST(DeathWatchTest, RefusedOnceThreadsRun) {
  std::thread sleeper([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  EXPECT_EQ(StatusCode::kInternal, runWhenThisProcessEnds([] {}).code());
  sleeper.join();
}

}  // namespace
}  // namespace veltrisko
