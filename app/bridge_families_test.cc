/*
 * Checks withDefaultExtension against a table of chosen paths, and that settingsUserSid falls back
 * to the running user only when the console SID is empty.
 */
#include "app/bridge_families.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrisko {
namespace {

struct ExtensionCase {
  const char* chosen;
  const char* extension;
  const char* expected;
};

// Covers both extension spellings, a dot in a folder, a hidden name whose leading dot counts as an
// extension, an empty extension and a bare name.
constexpr ExtensionCase kExtensionCases[] = {
    {"/tmp/report", "txt", "/tmp/report.txt"},
    {"/tmp/report", ".txt", "/tmp/report.txt"},
    {"/tmp/report.csv", "txt", "/tmp/report.csv"},  // the user's own extension stays
    {"/tmp/my.folder/report", "txt", "/tmp/my.folder/report.txt"},  // a dot in a folder is none
    {"/tmp/.hidden", "txt", "/tmp/.hidden"},
    {"/tmp/report", "", "/tmp/report"},
    {"report", "log", "report.log"},
};

TEST(BridgeFamiliesTest, SaveDialogAddsTheDefaultExtensionOnlyToNamesWithoutOne) {
  for (const ExtensionCase& c : kExtensionCases) {
    // Names the failing row in the output, since one test runs every case.
    SCOPED_TRACE(testing::Message() << c.chosen << " + " << c.extension);
    EXPECT_EQ(c.expected, withDefaultExtension(c.chosen, c.extension));
  }
}

TEST(BridgeFamiliesTest, SettingsGoToTheRunningUserWhenNobodyIsAtTheConsole) {
  auto running = [] { return std::string("S-1-22-1-1000"); };
  EXPECT_EQ("S-1-22-1-1001", settingsUserSid([] { return std::string("S-1-22-1-1001"); }, running));
  EXPECT_EQ("S-1-22-1-1000", settingsUserSid([] { return std::string(); }, running));
}

}  // namespace
}  // namespace veltrisko
