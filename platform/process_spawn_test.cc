/*
 * Checks splitShellWords against tables of accepted and rejected texts, environmentForUser with
 * the test environment's own USER and HOME replaced, and findProgram with the real PATH and a
 * forced one.
 */
#include "platform/process_spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/scoped_test_env.h"

namespace veltrisko {
namespace {

TEST(SplitShellWordsTest, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // The last case shows that shell operators, command substitutions and ~ come through as plain
  // words.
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
  // The test root's XDG_RUNTIME_DIR must not survive; only /run/user/12345 may appear, and only
  // when that folder exists.
  EXPECT_THAT(vars, Not(Contains(::testing::StartsWith("XDG_RUNTIME_DIR=" + env.root()))));
}

TEST(ProcessSpawnTest, ProgramsAreFoundInPath) {
  ScopedTestEnv env;
  EXPECT_THAT(findProgram("sh"), ::testing::EndsWith("/sh"));
  EXPECT_EQ("", findProgram("vt-no-such-program"));
  // A PATH holding one missing folder does not fall back to the default list, so even sh is not
  // found.
  env.set("PATH", "/nonexistent");
  EXPECT_EQ("", findProgram("sh"));
}

}  // namespace
}  // namespace veltrisko
