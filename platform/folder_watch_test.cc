/*
 * Tests watchFolder on a real folder in a scoped test environment. Files written, replaced or
 * moved in must wake wait() with kChanged, stop() must wake a wait and stick, and removing the
 * folder must end the watch. Only existing folders can be watched. Waits run on another thread
 * through waitBounded, so a watch that never wakes fails the test instead of hanging it.
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/files.h"
#include "platform/paths.h"
#include "testing/scoped_test_env.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// wait() on another thread, given at most 10 s; a watch that never wakes is
// stopped so the test ends either way.
FolderWatchEvent waitBounded(FolderWatch& watch) {
  // The future from std::async blocks in get() until wait() returns, so a stuck watch is stopped
  // first; wait() then returns kStopped and get() completes.
  std::future<FolderWatchEvent> event = std::async(std::launch::async, [&] { return watch.wait(); });
  if (event.wait_for(10s) != std::future_status::ready) {
    watch.stop();
    ADD_FAILURE() << "no event within 10 s";
  }
  return event.get();
}

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = env_.root() + "/watched";
    fs::create_directories(folder_ + "/sub");
    Result<std::unique_ptr<FolderWatch>> watch = watchFolder(folder_);
    ASSERT_TRUE(watch.isOk()) << watch.status().toString();
    watch_ = std::move(*watch);
  }
  ScopedTestEnv env_;
  std::string folder_;
  std::unique_ptr<FolderWatch> watch_;
};

TEST_F(FolderWatchTest, WrittenAndRenamedFilesWake) {
  // The temporary stream closes at the end of the statement, which is the write-and-close the
  // watch reports.
  std::ofstream(folder_ + "/written.desktop") << "x";
  EXPECT_EQ(FolderWatchEvent::kChanged, waitBounded(*watch_));
  ASSERT_TRUE(writeFileAtomically(folder_ + "/written.desktop", "y").isOk());
  EXPECT_EQ(FolderWatchEvent::kChanged, waitBounded(*watch_));
  // Created outside the watched folder, so only the rename into it can wake the watch.
  std::ofstream(env_.root() + "/outside") << "z";
  fs::rename(env_.root() + "/outside", folder_ + "/moved-in");
  EXPECT_EQ(FolderWatchEvent::kChanged, waitBounded(*watch_));
}

TEST_F(FolderWatchTest, StopWakesAWaitAndStays) {
  std::future<FolderWatchEvent> event =
      std::async(std::launch::async, [&] { return watch_->wait(); });
  // stop() may run before the other thread reaches wait(); the eventfd keeps its count, so that
  // wait still returns kStopped.
  watch_->stop();
  ASSERT_EQ(std::future_status::ready, event.wait_for(10s));
  EXPECT_EQ(FolderWatchEvent::kStopped, event.get());
  std::ofstream(folder_ + "/late") << "x";
  EXPECT_EQ(FolderWatchEvent::kStopped, watch_->wait());
}

TEST_F(FolderWatchTest, RemovedFolderEndsTheWatch) {
  fs::remove_all(folder_);
  EXPECT_EQ(FolderWatchEvent::kEnded, waitBounded(*watch_));
  EXPECT_EQ(FolderWatchEvent::kEnded, watch_->wait());
}

TEST(FolderWatchFactoryTest, OnlyFoldersCanBeWatched) {
  ScopedTestEnv env;
  std::ofstream(env.root() + "/file") << "x";
  EXPECT_FALSE(watchFolder(env.root() + "/file").isOk());
  EXPECT_FALSE(watchFolder(env.root() + "/missing").isOk());
}

}  // namespace
}  // namespace veltrisko
