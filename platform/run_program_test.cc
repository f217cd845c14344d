#include "platform/run_program.h"

#include <gtest/gtest.h>

namespace veltrisko {
namespace {

TEST(RunProgramTest, ExitOutputAndTimeLimit) {
  RunOptions capture;
  capture.capture_output = true;
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string output;
    bool timed_out;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n", false},
      {{"/bin/true"}, 0, "", false},
      {{"sh", "-c", "kill -9 $$"}, -1, "", false},
      // A child left behind holding the output open does not hold the caller.
      {{"sh", "-c", "sleep 30 & echo started"}, 0, "started\n", false},
      {{"sleep", "30"}, -1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    RunOptions options = capture;
    options.time_limit = std::chrono::milliseconds(c.timed_out ? 300 : 20000);
    const auto begin = std::chrono::steady_clock::now();
    Result<ProgramExit> exit = runProgram(c.argv, options);
    ASSERT_TRUE(exit.isOk()) << exit.status().toString();
    EXPECT_EQ(c.exit_code, exit->exit_code);
    EXPECT_EQ(c.output, exit->output);
    EXPECT_EQ(c.timed_out, exit->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  }
}

TEST(RunProgramTest, OutputIsCappedAndAMissingProgramIsNotFound) {
  RunOptions options;
  options.capture_output = true;
  options.output_limit = 10;
  Result<ProgramExit> exit = runProgram({"sh", "-c", "head -c 100000 /dev/zero; exit 0"}, options);
  ASSERT_TRUE(exit.isOk());
  EXPECT_EQ(std::string(10, '\0'), exit->output);
  EXPECT_EQ(0, exit->exit_code);

  EXPECT_EQ(StatusCode::kNotFound, runProgram({"/nonexistent/program"}).status().code());
  EXPECT_EQ(StatusCode::kNotFound, runProgram({"no-such-program-veltrisko"}).status().code());
  EXPECT_EQ(StatusCode::kInvalidArgument, runProgram({}).status().code());
}

}  // namespace
}  // namespace veltrisko
