/*
 * Tests the shortcut cleaner against real files in a ScopedTestEnv tree: each test writes
 * launchers, builds a cleaner over chosen folders, and waits on ScanLog, whose callback runs on
 * the watcher threads after each scan. The tests check which files are rewritten and which are
 * left alone, that a change directly in a folder wakes a rescan, and that a folder created later
 * is ignored. They also check that watches come from a FakeFolderWatcher factory and end with the
 * cleaner, and what shortcutFolders returns under the test environment.
 */
#include "shortcuts/shortcut_cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "testing/fake_folder_watch.h"
#include "testing/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHijacked[] = "google-chrome-stable --profile-directory=Default http://ads.example/";
constexpr char kClean[] = "google-chrome-stable --profile-directory=Default ";

// Tests compare whole file texts, so cleaning must change nothing but the Exec value.
std::string launcher(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + exec + "\n";
}

// Parent folders are made first so nested paths such as Web/Deep/... can be written; an existing
// file is replaced.
void write(const std::string& path, const std::string& exec) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << launcher(exec);
}

// Counts the scans each folder has had and lets the test wait for them.
class ScanLog {
 public:
  // The cleaned count is ignored. Scans are counted under the mutex and all waiters are woken,
  // since several waits may watch different folders.
  std::function<void(const std::string&, int)> callback() {
    return [this](const std::string& folder, int) {
      std::lock_guard lock(mu_);
      ++scans_[folder];
      cv_.notify_all();
    };
  }
  // Waits (at most 10 s) until `done` holds, checking it after each scan.
  bool waitUntil(const std::function<bool()>& done) {
    // The predicate runs with mu_ held, so `done` must not call scans() or waitForScans(), because
    // the mutex is not recursive. The result is false when 10 s pass first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done(); });
  }
  int scans(const std::string& folder) {
    std::lock_guard lock(mu_);
    // operator[] makes a folder that was never scanned read 0.
    return scans_[folder];
  }
  bool waitForScans(const std::string& folder, int count) {
    std::unique_lock lock(mu_);
    // The check is >= so extra scans from the same change do not break a wait.
    return cv_.wait_for(lock, 10s, [&] { return scans_[folder] >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> scans_;
};

// Each test's cleaner is a local in the test body, so its threads are joined before log_ and env_
// go.
class ShortcutCleanerTest : public ::testing::Test {
 protected:
  std::string folder(const std::string& name) const { return env_.root() + "/" + name; }
  // watch_folder stays unset here, so the cleaner makes its own watches.
  ShortcutCleanerOptions options(std::vector<std::string> folders) {
    ShortcutCleanerOptions o;
    o.folders = std::move(folders);
    o.scanned = log_.callback();
    return o;
  }
  ScopedTestEnv env_;
  ScanLog log_;
};

TEST_F(ShortcutCleanerTest, FirstScanCleansWholeTreesAndLeavesOthers) {
  const std::string desktop = folder("Desktop"), apps = folder("applications");
  write(desktop + "/chrome.desktop", kHijacked);
  write(desktop + "/Web/Deep/chrome.DESKTOP", kHijacked);
  write(desktop + "/editor.desktop", "gedit http://ads.example/");
  write(desktop + "/notes.txt", kHijacked);
  write(apps + "/firefox.desktop", "firefox http://ads.example/ %u");
  // The link only has to remain a link after the scans, not be replaced by a regular file.
  fs::create_symlink(desktop + "/chrome.desktop", apps + "/linked.desktop");

  ShortcutCleaner cleaner(options({desktop, apps}));
  // Each folder has its own thread, so the two first scans may finish in either order.
  ASSERT_TRUE(log_.waitForScans(desktop, 1));
  ASSERT_TRUE(log_.waitForScans(apps, 1));
  EXPECT_EQ(launcher(kClean), readTestFile(desktop + "/chrome.desktop"));
  EXPECT_EQ(launcher(kClean), readTestFile(desktop + "/Web/Deep/chrome.DESKTOP"));
  EXPECT_EQ(launcher("gedit http://ads.example/"), readTestFile(desktop + "/editor.desktop"));
  EXPECT_EQ(launcher(kHijacked), readTestFile(desktop + "/notes.txt"));
  EXPECT_EQ(launcher("firefox  %u"), readTestFile(apps + "/firefox.desktop"));
  EXPECT_TRUE(fs::is_symlink(apps + "/linked.desktop"));
}

TEST_F(ShortcutCleanerTest, ChangeInTheFolderRescansItsTree) {
  const std::string desktop = folder("Desktop");
  fs::create_directories(desktop + "/sub");
  ShortcutCleaner cleaner(options({desktop}));
  ASSERT_TRUE(log_.waitForScans(desktop, 1));

  // Another program adds a hijacked launcher: the change wakes a rescan.
  write(desktop + "/new.desktop", kHijacked);
  // The test waits on the file rather than on a scan count, because one write may wake one scan or
  // several.
  EXPECT_TRUE(
      log_.waitUntil([&] { return readTestFile(desktop + "/new.desktop") == launcher(kClean); }));

  // A launcher changed in a subfolder is cleaned with the next change of a
  // file directly in the folder.
  write(desktop + "/sub/inner.desktop", kHijacked);
  // Any file written directly in the folder is enough to wake the rescan that reaches the
  // subfolder.
  std::ofstream(desktop + "/other.txt") << "touch";
  EXPECT_TRUE(log_.waitUntil(
      [&] { return readTestFile(desktop + "/sub/inner.desktop") == launcher(kClean); }));
}

TEST_F(ShortcutCleanerTest, FolderCreatedAfterStartIsNeverWatched) {
  const std::string desktop = folder("Desktop"), late = folder("autostart");
  fs::create_directories(desktop);
  // `late` does not exist yet, and watchedFolders() is already final when the constructor returns.
  ShortcutCleaner cleaner(options({late, desktop}));
  EXPECT_EQ(std::vector<std::string>{desktop}, cleaner.watchedFolders());
  ASSERT_TRUE(log_.waitForScans(desktop, 1));

  write(late + "/chrome.desktop", kHijacked);
  write(desktop + "/chrome.desktop", kHijacked);
  ASSERT_TRUE(log_.waitUntil(
      [&] { return readTestFile(desktop + "/chrome.desktop") == launcher(kClean); }));
  // By now the desktop launcher has been cleaned, so the cleaner has reacted to the writes, yet
  // `late` got no scan.
  EXPECT_EQ(launcher(kHijacked), readTestFile(late + "/chrome.desktop"));
  EXPECT_EQ(0, log_.scans(late));
}

TEST_F(ShortcutCleanerTest, WatchesComeFromTheFactoryAndStopWithTheCleaner) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  for (const std::string& f : {a, b, c}) fs::create_directories(f);
  FakeFolderWatcher watcher;
  watcher.refuse(c);
  // a + "/" names the same folder as a and gets no second watch; c's watch is refused by the fake.
  ShortcutCleanerOptions o = options({a, b, a + "/", c});
  o.watch_folder = watcher.factory();
  {
    ShortcutCleaner cleaner(std::move(o));
    // The same folder twice is watched once; a refused watch still scans once.
    EXPECT_EQ((std::vector<std::string>{a, b}), watcher.watched());
    // c is in watchedFolders() because it still got a thread for its one scan, though the factory
    // gave it no watch.
    EXPECT_EQ((std::vector<std::string>{a, b, c}), cleaner.watchedFolders());
    ASSERT_TRUE(log_.waitForScans(a, 1));
    ASSERT_TRUE(log_.waitForScans(b, 1));
    ASSERT_TRUE(log_.waitForScans(c, 1));

    write(a + "/chrome.desktop", kHijacked);
    // Fake watches wake only on change(), not on file writes, so the test fires the event itself.
    watcher.change(a);
    ASSERT_TRUE(log_.waitForScans(a, 2));
    EXPECT_EQ(launcher(kClean), readTestFile(a + "/chrome.desktop"));

    // An ended watch ends its thread: no scan follows.
    watcher.end(b);
    watcher.change(a);
    // Waiting for a's third scan gives b's thread time to react to its ended watch.
    ASSERT_TRUE(log_.waitForScans(a, 3));
  }  // joins the threads, waiting watch included
  // Leaving the scope stopped a's watch while it waited, and b and c never scanned again.
  EXPECT_EQ(1, log_.scans(b));
  EXPECT_EQ(1, log_.scans(c));
}

TEST(ShortcutFoldersTest, TheUsersLauncherFolders) {
  ScopedTestEnv env;
  const std::string home = env.root() + "/home";
  EXPECT_EQ(
      (std::vector<std::string>{home + "/Desktop", env.root() + "/data/applications",
                                env.configHome() + "/autostart", env.configHome() + "/xfce4/panel",
                                env.configHome() + "/mate/panel2.d/default/launchers",
                                home + "/.cinnamon/panel-launchers"}),
      shortcutFolders());
  // A desktop folder that is the home folder is not scanned.
  fs::create_directories(env.configHome());
  // This desktop folder is the home folder itself, so it is dropped and the applications folder
  // comes first.
  std::ofstream(env.configHome() + "/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/\"\n";
  EXPECT_EQ(env.root() + "/data/applications", shortcutFolders().front());
}

}  // namespace
}  // namespace veltrisko
