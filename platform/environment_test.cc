#include "platform/environment.h"

#include <gtest/gtest.h>

#include "testing/scoped_test_env.h"

namespace veltrisko {
namespace {

TEST(EnvironmentTest, ExpandsLikeThePagesPlatform) {
  ScopedTestEnv env;
  env.set("VT_A", "alpha");
  env.set("VT_EMPTY", "");
  env.set("TEMP", nullptr);
  env.set("APPDATA", nullptr);
  env.set("LOCALAPPDATA", nullptr);
  env.set("USERPROFILE", nullptr);
  const UserFolders folders{"/home/u", "/home/u/.cfg", "/home/u/.data", "/var/tmp/u"};
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"%VT_A%", "alpha"},
      {"x%VT_A%y%VT_A%z", "xalphayalphaz"},
      {"%VT_EMPTY%/x", "/x"},
      // An unknown name stays whole and the scan goes on after it.
      {"%VT_UNSET%/x", "%VT_UNSET%/x"},
      {"%VT_UNSET%VT_A%", "%VT_UNSET%VT_A%"},
      {"%%", "%%"},
      {"100% sure %", "100% sure %"},
      {"a%", "a%"},
      {"%VT_A", "%VT_A"},
      {"%VT_A=x%", "%VT_A=x%"},  // not a name the environment can hold
      // The folder names fall back to the user's folders, in any letter case.
      {"%APPDATA%/Veltrisko/db", "/home/u/.cfg/Veltrisko/db"},
      {"%LOCALAPPDATA%\\x", "/home/u/.data\\x"},
      {"%USERPROFILE%/Desktop", "/home/u/Desktop"},
      {"%TEMP%/cf5.tmp", "/var/tmp/u/cf5.tmp"},
      {"%AppData%|%temp%", "/home/u/.cfg|/var/tmp/u"},
      {"%TMP%", "%TMP%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, expandEnvironmentStrings(c.in, folders));
  }
  // What the environment sets wins over the fallback.
  env.set("APPDATA", "/set/by/env");
  EXPECT_EQ("/set/by/env/x", expandEnvironmentStrings("%APPDATA%/x", folders));
  // The running user's folders by default.
  env.set("APPDATA", nullptr);
  EXPECT_EQ(env.configHome() + "/x", expandEnvironmentStrings("%APPDATA%/x"));
}

}  // namespace
}  // namespace veltrisko
