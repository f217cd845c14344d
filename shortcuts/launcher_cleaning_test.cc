/*
 * Checks the launcher cleaning at three levels: a table of Exec values through cleanExecValue,
 * whole desktop entries through cleanDesktopEntry, and real files in a temporary folder through
 * cleanLauncherFile. The file tests check the returned flag or status and also the bytes and mode
 * on disk, so a refused file must come out unchanged.
 */
#include "shortcuts/launcher_cleaning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

struct ExecCase {
  const char* exec;
  // A null `want` means cleanExecValue must return nothing.
  const char* want;  // nullptr: left alone
};

constexpr ExecCase kExecCases[] = {
    // The blank before the address stays, and so does everything else.
    {"/opt/google/chrome/google-chrome --profile-directory=Default http://ads.example/x",
     "/opt/google/chrome/google-chrome --profile-directory=Default "},
    {"firefox http://a.example https://b.example/p?q=1 %u", "firefox   %u"},
    {"chromium-browser --app=https://ads.example/", "chromium-browser --app="},
    {"google-chrome-stable %U https://ads.example", "google-chrome-stable %U "},
    {"opera http://ads.example/%U", "opera %U"},                      // a field code is not address
    {"firefox-esr http://ads.example/a%%20b %u", "firefox-esr  %u"},  // "%%" is
    {"chromium http://ads.example/\thttp://more", "chromium "},       // only blanks end it
    {"/snap/bin/firefox https://ads.example", "/snap/bin/firefox "},
    // Quoted arguments: the address leaves the quotes; empty quotes go.
    {"\"/usr/bin/firefox\" \"http://ads.example/x\" %u", "\"/usr/bin/firefox\"  %u"},
    {"firefox \"--new-tab http://ads.example/a b\"", "firefox \"--new-tab  b\""},
    {"\"/opt/My Apps/chromium\" https://ads.example", "\"/opt/My Apps/chromium\" "},
    {"firefox \"http://ads.example/\\\"x\\\"\" %u", "firefox  %u"},
    // Left alone: other programs, other letter case, other schemes.
    {"Firefox http://ads.example", nullptr},
    {"firefox.sh http://ads.example", nullptr},
    {"env MOZ_X=1 firefox http://ads.example", nullptr},
    {"/usr/bin/chromium HTTP://ads.example ftp://files.example", nullptr},
    {"firefox http:// %u", nullptr},
    {"firefox %u", nullptr},
    {"firefox", nullptr},
    {"http://ads.example", nullptr},
    // Not in the desktop entry form: unclosed or misplaced quotes.
    {"firefox \"http://ads.example", nullptr},
    {"firefox --url=\"http://ads.example\"", nullptr},
    {"firefox \"a\"http://ads.example", nullptr},
};

TEST(LauncherCleaningTest, ExecValues) {
  for (const ExecCase& c : kExecCases) {
    SCOPED_TRACE(c.exec);
    std::optional<std::string> cleaned = cleanExecValue(c.exec);
    if (c.want == nullptr) {
      // gtest streams `*cleaned` only when the expectation fails, which is exactly when the
      // optional holds a value.
      EXPECT_FALSE(cleaned.has_value()) << *cleaned;
    } else {
      // value_or turns an unexpected "left alone" into a readable mismatch instead of an
      // exception.
      EXPECT_EQ(c.want, cleaned.value_or("(left alone)"));
    }
  }
}

TEST(LauncherCleaningTest, EveryLaunchGroupIsCleanedAndTheRestKeptByteForByte) {
  // The comment line comes before any group and [X-Other Group] is not a launch group, so only the
  // two Exec lines under [Desktop Entry] and [Desktop Action new-window] change; "Exec = " matches
  // because the key is trimmed. The last line has no line end and sits in the other group.
  const std::string entry =
      "# Exec=firefox http://comment.example\r\n"
      "[Desktop Entry]\r\n"
      "Name=Web (http://name.example)\r\n"
      "Exec = firefox http://ads.example %u\r\n"
      "TryExec=firefox\r\n"
      "Actions=new-window;\r\n"
      "\r\n"
      "[Desktop Action new-window]\r\n"
      "Exec=firefox --new-window https://ads.example\r\n"
      "[X-Other Group]\r\n"
      "Exec=firefox http://kept.example\r\n"
      "  Exec=firefox http://last.example";
  const std::string want =
      "# Exec=firefox http://comment.example\r\n"
      "[Desktop Entry]\r\n"
      "Name=Web (http://name.example)\r\n"
      "Exec = firefox  %u\r\n"
      "TryExec=firefox\r\n"
      "Actions=new-window;\r\n"
      "\r\n"
      "[Desktop Action new-window]\r\n"
      "Exec=firefox --new-window \r\n"
      "[X-Other Group]\r\n"
      "Exec=firefox http://kept.example\r\n"
      "  Exec=firefox http://last.example";
  EXPECT_EQ(want, cleanDesktopEntry(entry).value_or("(left alone)"));
  // Cleaning its own output changes nothing, so the result is empty.
  EXPECT_FALSE(cleanDesktopEntry(want).has_value());
  // Keys are compared exactly.
  EXPECT_FALSE(cleanDesktopEntry("[Desktop Entry]\nexec=firefox http://a.example\n"
                                 "Exec[de]=firefox http://a.example\n")
                   .has_value());
}

class LauncherFileTest : public ::testing::Test {
 protected:
  // chmod runs after the write, so even a 0444 file can first be filled.
  std::string write(const std::string& name, const std::string& exec, mode_t mode) {
    std::string path = (dir_.path() / name).string();
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nExec=" << exec << "\n";
    chmod(path.c_str(), mode);
    return path;
  }
  TempDir dir_;
};

TEST_F(LauncherFileTest, RewrittenInPlaceWithItsMode) {
  std::string path = write("chrome.desktop", "google-chrome http://ads.example %U", 0750);
  Result<bool> result = cleanLauncherFile(path);
  ASSERT_TRUE(result.isOk()) << result.status().toString();
  EXPECT_TRUE(*result);
  EXPECT_EQ("[Desktop Entry]\nType=Application\nExec=google-chrome  %U\n", readTestFile(path));
  EXPECT_EQ(0750u, testFileMode(path));
  // The folder holds only the launcher afterwards: the atomic replacement left no temporary file
  // behind.
  EXPECT_EQ(std::vector<fs::path>{path},
            std::vector<fs::path>(fs::directory_iterator(dir_.path()), {}));  // no leftovers

  // A second pass finds no address and reports false.
  result = cleanLauncherFile(path);
  ASSERT_TRUE(result.isOk());
  EXPECT_FALSE(*result);
}

TEST_F(LauncherFileTest, LinksReadOnlyFilesAndOthersAreLeftAlone) {
  const std::string hijacked = "firefox http://ads.example";
  std::string target = write("target.desktop", hijacked, 0644);
  std::string link = (dir_.path() / "link.desktop").string();
  fs::create_symlink(target, link);
  std::string read_only = write("read-only.desktop", hijacked, 0444);
  // Even the blanks alone make this file larger than kMaxLauncherBytes, so the size check refuses
  // it before it is read.
  std::string big = write("big.desktop", hijacked + std::string(kMaxLauncherBytes, ' '), 0644);

  struct Case {
    std::string path;
    StatusCode code;
  };
  const Case cases[] = {
      {link, StatusCode::kInvalidArgument},
      {read_only, StatusCode::kPermissionDenied},
      {big, StatusCode::kInvalidArgument},
      {(dir_.path() / "missing.desktop").string(), StatusCode::kIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string before = readTestFile(c.path);
    Result<bool> result = cleanLauncherFile(c.path);
    EXPECT_EQ(c.code, result.status().code());
    EXPECT_EQ(before, readTestFile(c.path));
  }
  // The link stays a link and its target still holds the address: the refusal did not reach
  // through the link.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(std::string::npos, readTestFile(target).find(hijacked));
}

}  // namespace
}  // namespace veltrisko
