#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/run_program.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

// A child stands in for the program: it starts the watch, then ends in the
// way of each case. The helper writes a mark once its input ends.
TEST(RunProgramTest, HelperRunsWhenTheProgramEndsHoweverItEnds) {
  TempDir dir;
  const std::string mark = (dir.path() / "ended").string();
  const std::vector<std::string> helper = {"/bin/sh", "-c", "cat >/dev/null; echo ran >" + mark};
  for (int sig : {SIGKILL, SIGSEGV, 0}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(mark);
    pid_t program = fork();
    if (program == 0) {
      if (!startDeathWatch(helper).isOk()) _exit(2);
      // A program it starts does not keep the watch from ending.
      if (fork() == 0) {
        execl("/bin/sleep", "sleep", "5", nullptr);
        _exit(1);
      }
      if (sig == 0) _exit(0);  // an ordinary end
      pause();
      _exit(1);
    }
    if (sig != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(std::filesystem::exists(mark)) << "not while the program lives";
      kill(program, sig);
    }
    int status = 0;
    waitpid(program, &status, 0);
    bool ran = false;
    for (int i = 0; i < 250 && !ran; ++i) {
      ran = std::filesystem::exists(mark);
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ran);
  }
  EXPECT_EQ(StatusCode::kInvalidArgument, startDeathWatch({"sh"}).code());
  EXPECT_EQ(StatusCode::kNotFound, startDeathWatch({"/nonexistent/helper"}).code());
}

}  // namespace
}  // namespace veltrisko
