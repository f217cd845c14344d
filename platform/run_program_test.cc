/*
 * Runs real programs through runProgram, splitShellWords, environmentForUser and findProgram, and
 * checks exit codes, captured output, time limits, errors, word splitting and environments.
 */
#include "platform/run_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scoped_test_env.h"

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
  // Each case gives argv, the exit code, the whole captured output and whether the time limit
  // ended it; a shell killing itself with signal 9 yields exit code -1.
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
    // 300 ms stops the 30-second sleep early; the other cases get 20 seconds, far more than they
    // need.
    options.time_limit = std::chrono::milliseconds(c.timed_out ? 300 : 20000);
    const auto begin = std::chrono::steady_clock::now();
    Result<ProgramExit> exit = runProgram(c.argv, options);
    ASSERT_TRUE(exit.isOk()) << exit.status().toString();
    EXPECT_EQ(c.exit_code, exit->exit_code);
    EXPECT_EQ(c.output, exit->output);
    EXPECT_EQ(c.timed_out, exit->timed_out);
    // The 15-second bound fails the test if runProgram waited for the backgrounded sleep 30 that
    // holds the pipe open.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  }
}

TEST(RunProgramTest, OutputIsCappedAndAMissingProgramIsNotFound) {
  RunOptions options;
  options.capture_output = true;
  options.output_limit = 10;
  // 100000 bytes go through a 10-byte limit: only the first 10 zero bytes are kept, and the rest
  // is read and dropped, so the shell still exits 0.
  Result<ProgramExit> exit = runProgram({"sh", "-c", "head -c 100000 /dev/zero; exit 0"}, options);
  ASSERT_TRUE(exit.isOk());
  EXPECT_EQ(std::string(10, '\0'), exit->output);
  EXPECT_EQ(0, exit->exit_code);

  // An absolute path that does not exist and a name absent from PATH are both kNotFound.
  EXPECT_EQ(StatusCode::kNotFound, runProgram({"/nonexistent/program"}).status().code());
  EXPECT_EQ(StatusCode::kNotFound, runProgram({"no-such-program-veltrisko"}).status().code());
  EXPECT_EQ(StatusCode::kInvalidArgument, runProgram({}).status().code());
}

TEST(SplitShellWordsTest, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // In "p\q" the backslash stays because q is not escapable, '' alone makes an empty word, and
  // shell operators and substitutions stay literal words.
  const Case cases[] = {
      {"", {}},
      {"  a   b\t", {"a", "b"}},
      {R"(a "b c" 'd e' f\ g)", {"a", "b c", "d e", "f g"}},
      {R"("x\"y" "p\q" '' x"y"z)", {"x\"y", "p\\q", "", "xyz"}},
      {R"('it''s' "a\\b" "\$HOME")", {"its", "a\\b", "$HOME"}},
      {"x; rm -rf ~ $(id) `id` | y > z",
       {"x;", "rm", "-rf", "~", "$(id)", "`id`", "|", "y", ">", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<std::string>> words = splitShellWords(c.text);
    ASSERT_TRUE(words.isOk());
    EXPECT_EQ(*words, c.words);
  }
  // An open double quote, an open single quote and a trailing backslash each fail.
  for (const char* bad : {"\"open", "'open", "end\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(splitShellWords(bad).isOk());
  }
}

TEST(ProcessSpawnTest, EnvironmentForAnotherUserTakesTheirIdentity) {
  ScopedTestEnv env;
  env.set("VT_KEPT", "kept");
  env.set("USER", "runner");
  UserAccount account{12345, 12345, "alice", "/home/alice"};
  std::vector<std::string> vars = environmentForUser(account);
  using ::testing::Contains;
  using ::testing::Not;
  EXPECT_THAT(vars, Contains("VT_KEPT=kept"));
  EXPECT_THAT(vars, Contains("HOME=/home/alice"));
  EXPECT_THAT(vars, Contains("USER=alice"));
  EXPECT_THAT(vars, Contains("LOGNAME=alice"));
  EXPECT_THAT(vars, Not(Contains("USER=runner")));
  EXPECT_THAT(vars, Not(Contains("HOME=" + env.root() + "/home")));
  // Any inherited XDG_RUNTIME_DIR is dropped; one for uid 12345 would appear only if
  // /run/user/12345 existed.
  EXPECT_THAT(vars, Not(Contains(::testing::StartsWith("XDG_RUNTIME_DIR=" + env.root()))));
}

TEST(ProcessSpawnTest, ProgramsAreFoundInPath) {
  ScopedTestEnv env;
  EXPECT_THAT(findProgram("sh"), ::testing::EndsWith("/sh"));
  EXPECT_EQ("", findProgram("vt-no-such-program"));
  env.set("PATH", "/nonexistent");
  // Once PATH is set, only its folders are searched, so sh is not found in /nonexistent.
  EXPECT_EQ("", findProgram("sh"));
}

}  // namespace
}  // namespace veltrisko
